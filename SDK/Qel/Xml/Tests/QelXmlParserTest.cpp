/*
 * Runs the XML parser over saved files, handwritten documents and random mutations and compares
 * what it reports. Many tests go through Tokenize, which turns a document into a list of events
 * with a verdict, message, line and column, so that two ways of feeding the same bytes can be
 * compared. Tests that need their own callbacks, user data or a reused parser build one directly:
 * construct it, register callbacks, parse a stream, check the outcome, destruct it. Callbacks find
 * their test object through the parser's user data, so that object has to outlive the parse.
 */
#include "QelXmlParser.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SDK/Qel/Utils/QelPseudoRandom.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "XmlTestSupport.h"

using namespace xmltest;

namespace
{

// Returns the full paths of the files in a corpus folder whose names end in the suffix. A folder
// that cannot be opened gives an empty list, so callers that must not pass on nothing check the
// count themselves.
std::vector<std::string> CorpusFiles(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> files;
    const std::string dir = std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/" + folder;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            const std::string name = e->d_name;
            // The size test comes first because the subtraction below would wrap around for a name
            // shorter than the suffix. It is strict, so a file called just ".xml" is left out, as
            // is "a.xml.events", which ends differently.
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    // readdir gives no fixed order. Sorting keeps the order stable, which
    // MutatedCorpusIsHandledSafely needs, since it picks its seeds by index.
    std::sort(files.begin(), files.end());
    return files;
}

// The corpus event files were written by Python's expat
// (Corpus/make_tokenizer_corpus.py): same verdict, same elements,
// attributes and text, whole and fed byte by byte.
TEST(QelXmlParser, AgreesWithExpatOnTheCorpus)
{
    const auto files = CorpusFiles("Tokenizer", ".xml");
    ASSERT_GT(files.size(), 30u);
    for (const std::string& file : files)
    {
        const std::string text = ReadFile(file);
        const auto expected = ReadLines(file + ".events");
        ASSERT_FALSE(expected.empty()) << file;
        // Piece size 0 feeds the document whole, 1 feeds it byte by byte.
        for (size_t piece : {size_t{0}, size_t{1}})
        {
            const TokenizeResult r = Tokenize(text, piece);
            // The last line of an event file is the verdict. For a refused document only that
            // verdict is compared, not the events reported before the error; for an accepted one
            // every event has to match.
            if (expected.back() == "ERROR")
            {
                EXPECT_EQ(r.events.back(), "ERROR") << file << " piece " << piece;
            }
            else
            {
                EXPECT_EQ(r.events, expected) << file << " piece " << piece << ": " << r.message;
            }
        }
    }
}

TEST(QelXmlParser, PiecesEqualWhole)
{
    for (const std::string& file : CorpusFiles("Tokenizer", ".xml"))
    {
        const std::string text = ReadFile(file);
        const TokenizeResult whole = Tokenize(text);
        // Small sizes split markup at many different places, such as between the two characters of
        // "</" or inside a reference, so state has to survive from one read to the next. Message,
        // line and column must not depend on the split either.
        for (size_t piece : {1, 2, 3, 7, 64})
        {
            const TokenizeResult split = Tokenize(text, piece);
            EXPECT_EQ(split.events, whole.events) << file << " piece " << piece;
            EXPECT_EQ(split.message, whole.message) << file;
            EXPECT_EQ(split.line, whole.line) << file;
            EXPECT_EQ(split.column, whole.column) << file;
        }
    }
}

// One row of the table in RulesAndMessages. The verdict is checked for every row, the message and
// events only where the row gives them.
struct Case
{
    const char* input;
    bool ok;
    const char* message;             // without "XML: "; "" when not checked
    std::vector<std::string> events; // empty: not checked
};

// The tokenizer's own messages carry this prefix. A message set by a callback, and the "Semantic
// error" used when a callback gives none, do not; see RefusingCallbacks.
std::string WithPrefix(const char* m)
{
    return std::string("XML: ") + m;
}

// The tokenizer's own rules, including the places where it is more lenient
// than XML (several roots, '<' in values, whitespace after '<', ...).
TEST(QelXmlParser, RulesAndMessages)
{
    // Input that stops inside a tag or comment is accepted, as "<a" and "<!-- x" show, while "<a>"
    // leaves an element open and fails. The reference 4294967361 is 2^32 + 65: arithmetic that
    // wrapped at 32 bits would take it for 65, the letter A, so it has to be refused as out of
    // range. Empty references such as "&#;" add nothing to the text.
    const Case cases[] = {
        {"", true, "", {"OK"}},
        {"<a>", false, "Missing end-tag(s)", {}},
        {"<a", true, "", {"OK"}},
        {"<!-- x", true, "", {"OK"}},
        {"< a >text</ a >", true, "", {"S a", "T text", "E a", "OK"}},
        {"<!DOCTYPE x>", false, "Syntax error", {}},
        {"<![cdata[x]]>", false, "Syntax Error", {}},
        {"<r><![CDATA[a]]b]]></r>", true, "", {"S r", "T a]]b", "E r", "OK"}},
        {"<?xml?>", false, "Invalid Processing Instruction", {}},
        {"<a x=1>", false, "Syntax error", {}},
        {"<a x=\"<'>\"/>", true, "", {"S a", "A x=<'>", "E a", "OK"}},
        {"<a x=\"1\"y=\"2\"/>", true, "", {"S a", "A x=1", "A y=2", "E a", "OK"}},
        {"<r>&#X41;</r>", false, "Invalid Character Reference", {}},
        {"<r>&#;&#x;</r>", true, "", {"S r", "E r", "OK"}},
        {"<r>&#4294967361;</r>", false, "Invalid Character Reference", {}},
        {"<r>&#x0x41;</r>", false, "Invalid Character Reference", {}},
        {"<r>&nbsp;</r>", false, "Unknown entity reference nbsp", {}},
        {"<1a/>", false, "Syntax error", {}},
        {"<a.b-c:d_1/>", true, "", {"S a.b-c:d_1", "E a.b-c:d_1", "OK"}},
        {"<a></b>", false, "Expecting End-Tag a, but found End-Tag b", {}},
        {"</b>", false, "No End-Tag expected, but found End-Tag b", {}},
        {"<a/><b/>", true, "", {"S a", "E a", "S b", "E b", "OK"}},
        {"<a>\x01\xff</a>", true, "", {"S a", "T \x01\xff", "E a", "OK"}},
        {"<a\xc3\xa9/>", false, "Syntax error", {}},
        {"<a x='1' x='2'/>", true, "", {"S a", "A x=1", "A x=2", "E a", "OK"}},
        {"<r><!-- a -- b --></r>", true, "", {"S r", "E r", "OK"}},
    };
    for (const Case& c : cases)
    {
        const TokenizeResult r = Tokenize(c.input);
        EXPECT_EQ(r.ok, c.ok) << c.input;
        if (*c.message)
        {
            EXPECT_EQ(r.message, WithPrefix(c.message)) << c.input;
        }
        if (!c.events.empty())
        {
            EXPECT_EQ(r.events, c.events) << c.input;
        }
    }
}

// In "a&amp;b<x></x>" the "&" ends the first run, giving "a". The replaced character starts the
// next run, so "&b" arrives at "<x>". Nothing stands between "<x>" and "</x>", yet the callback is
// still called, with an empty string. Text outside an element is accepted here too.
TEST(QelXmlParser, ContentIsFlushedAtEveryMarkup)
{
    struct Flushes
    {
        std::vector<std::string> texts;
        static bool Content(QelXmlParser* p, const QelString* t)
        {
            static_cast<Flushes*>(QelXmlParserGetUserData(p))->texts.push_back(QelStringGetCStr(t));
            return true;
        }
    } flushes;
    QelXmlParser parser;
    QelXmlParserConstruct(&parser, 4, &flushes, Allocator());
    QelXmlParserRegisterContentCallback(&parser, Flushes::Content);
    PieceSource source("a&amp;b<x></x>", 0);
    EXPECT_TRUE(QelXmlParserParse(&parser, &source.stream));
    EXPECT_EQ(flushes.texts, (std::vector<std::string>{"a", "&b", ""}));
    QelXmlParserDestruct(&parser);
}

TEST(QelXmlParser, CommentsAndInstructions)
{
    Recorder recorder;
    QelXmlParser parser;
    QelXmlParserConstruct(&parser, 4, &recorder, Allocator());
    recorder.Register(&parser);
    PieceSource source("<?xml version=\"1.0\"?><r><!-- a -- b --><?pi\tdata here?><?x y?\?>?></r>",
                       0);
    EXPECT_TRUE(QelXmlParserParse(&parser, &source.stream));
    EXPECT_EQ(recorder.comments, (std::vector<std::string>{" a -- b "}));
    EXPECT_EQ(recorder.instructions, (std::vector<std::string>{"pi|data here", "x|y?"}));
    QelXmlParserDestruct(&parser);
}

TEST(QelXmlParser, LineAndColumn)
{
    // Columns start at 1 and count the bytes already read. In "<a\n\t<" the second line gives 1 +
    // 4 for the tab + 1 for "<" = 6, and with a tab width of 8 it gives 10. Both ways of reading
    // the stream have to agree on this.
    for (bool window : {false, true})
    {
        SCOPED_TRACE(window ? "window" : "byte by byte");
        // One TAB advances the column by the tab width: the '<' after a TAB
        // at the start of a line is column 6 with width 4.
        TokenizeResult r = Tokenize("<a\n\t<", 0, 4, window);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.line, 2u);
        EXPECT_EQ(r.column, 6u);
        r = Tokenize("<a\n\t<", 0, 8, window);
        EXPECT_EQ(r.column, 10u);
        // CR is an ordinary byte for counting.
        r = Tokenize("<a>\r\nxy\r<1", 0, 4, window);
        EXPECT_EQ(r.line, 2u);
        EXPECT_EQ(r.column, 6u);
        // Lines and tabs inside runs of text, whitespace, comments and values.
        r = Tokenize("<a>\n\tx\n\t\ty<!--\n\t-->\n <b\n\tc='\n\t\t'\n\t/>\t\n\t\t<1", 0, 4, window);
        EXPECT_EQ(r.line, 9u);
        EXPECT_EQ(r.column, 11u);
    }
}

// Documents in memory are read through the stream's window: the same
// events, messages and positions as byte by byte, also when the window comes
// in pieces, at every limit, and when allocations fail at any point.
TEST(QelXmlParser, WindowGivesWhatBytesGive)
{
    // 10240 bytes is the longest content, comment or attribute value accepted, so k fits exactly
    // and k with one more byte is refused.
    const std::string k(10240, 'k');
    const std::string docs[] = {
        "<r>" + k + "</r>",
        "<r>" + k + "k</r>",
        "<r a='" + k + "k'/>",
        "<r><!--" + k + "k--></r>",
        "<" + std::string(65, 'n') + "/>",
        "<r>ab&amp;cd\xc3\xa9<![CDATA[x]]y]]]>z<?p  d?></r >",
        "<p a=\"1\" b='&lt;\"'>\n\t<q\n\t/>\r\n</p>\n<x/>",
        "<a>text",
        "<a>te\x01xt</a>",
    };
    // The byte-by-byte result is the reference. The window is then filled in pieces of several
    // sizes, so that strings and markup cross from one window into the next.
    for (const std::string& doc : docs)
    {
        const TokenizeResult bytes = Tokenize(doc);
        for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(64)})
            EXPECT_TRUE(SameResult(bytes, Tokenize(doc, piece, 4, true)))
                << doc.substr(0, 40) << " in pieces of " << piece;
    }

    // A buffer source: the whole text, then the end of input.
    QelUtf8Stream stream;
    const char text[] = "<a>x</a><b>";
    // The size leaves out the literal's closing NUL, which would otherwise be parsed as a byte of
    // text.
    QelUtf8StreamConstructBuffer(&stream, text, sizeof text - 1);
    QelXmlParser parser;
    ASSERT_TRUE(QelXmlParserConstruct(&parser, 4, nullptr, Allocator()));
    EXPECT_FALSE(QelXmlParserParse(&parser, &stream));
    EXPECT_STREQ(QelStringGetCStr(QelXmlParserGetMessage(&parser)), "XML: Missing end-tag(s)");
    // The text has 11 bytes, so the column after the last one is 12.
    EXPECT_EQ(parser.column, 12u);
    uint8_t byte = 0;
    // The parser has taken all the input before reporting the missing end tag, so the next read
    // finds the end.
    EXPECT_EQ(QEL_UTF8_STREAM_END, QelUtf8StreamRead(&stream, &byte));
    QelXmlParserDestruct(&parser);
}

TEST(QelXmlParser, WindowFailsWhereBytesFailWhenAllocationsFail)
{
    // Long text, name, attribute value and comment make the parser's different strings grow, so
    // the failing allocation falls in different places as the loop goes on.
    const std::string doc = "<root>" + std::string(3000, 't') + "<n" + std::string(60, 'm') +
                            " v='" + std::string(900, 'v') + "'/><!--" + std::string(700, 'c') +
                            "--></root>";
    bool failed = false;
    for (size_t at = 1; at <= 40; ++at)
    {
        // Each run has its own allocator, so both count from the same start. Equal call counts
        // show that the window path asks for memory just as often as the byte path, which is what
        // lets one failure point be compared between them.
        QelTestAllocator a, b;
        a.FailFromCall(at);
        b.FailFromCall(at);
        const TokenizeResult bytes = Tokenize(doc, 0, 4, false, a.Get());
        const TokenizeResult window = Tokenize(doc, 0, 4, true, b.Get());
        EXPECT_TRUE(SameResult(bytes, window)) << "allocation " << at;
        EXPECT_EQ(a.Calls(), b.Calls()) << "allocation " << at;
        failed = failed || bytes.message == "XML: Out of memory";
    }
    // Makes sure that the loop reached a real allocation failure, as otherwise it would only have
    // compared successful parses.
    EXPECT_TRUE(failed);
}

std::string Repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(QelXmlParser, EveryLimit)
{
    // Two documents on either side of one limit, and the message the longer one must give.
    struct Limit
    {
        std::string atLimit, pastLimit;
        const char* message;
    };
    const std::string k(10240, 'k');
    // Decoded characters and delimiters count towards a limit. "&lt;" followed by 10239 bytes
    // makes exactly 10240, and an instruction's target and space count with its data: "p " and
    // 10238 bytes. In a numeric reference the "#" counts: with 29 zeros and "65" the name has 1 +
    // 29 + 2 = 32 characters, and one more zero is too many. An empty element needs a level of its
    // own, so "<b/>" fits below 127 open elements but not below 128.
    const Limit limits[] = {
        {"<r>" + k + "</r>", "<r>" + k + "k</r>", "Maximum content length exceeded"},
        {"<r><![CDATA[" + k + "]]></r>", "<r><![CDATA[" + k + "k]]></r>",
         "Maximum content length exceeded"},
        {"<r>&lt;" + k.substr(1) + "</r>", "<r>&lt;" + k + "</r>",
         "Maximum content length exceeded"},
        {"<r>&#65;" + k.substr(1) + "</r>", "<r>&#65;" + k + "</r>",
         "Maximum content length exceeded"},
        {"<r><!--" + k + "--></r>", "<r><!--" + k + "k--></r>", "Maximum comment length exceeded"},
        {"<r><?p " + k.substr(2) + "?></r>", "<r><?p " + k.substr(1) + "?></r>",
         "Maximum processing instruction length exceeded"},
        {"<r a='" + k + "'/>", "<r a='" + k + "k'/>", "Maximum attribute value length exceeded"},
        {"<r a='" + k.substr(1) + "&amp;'/>", "<r a='" + k + "&amp;'/>",
         "Maximum attribute length exceeded"},
        {"<r a='" + k.substr(1) + "&#65;'/>", "<r a='" + k + "&#65;'/>",
         "Maximum attribute value length exceeded"},
        {"<" + std::string(64, 'n') + "/>", "<" + std::string(65, 'n') + "/>",
         "Maximum name length exceeded"},
        {"<r " + std::string(64, 'n') + "='1'/>", "<r " + std::string(65, 'n') + "='1'/>",
         "Maximum name length exceeded"},
        {"<![" + std::string(60, 'C') + "[", "<![" + std::string(65, 'C') + "[",
         "Maximum name length exceeded"},
        {"<r>&#" + std::string(29, '0') + "65;</r>", "<r>&#" + std::string(30, '0') + "65;</r>",
         "Maximum reference name length exceeded"},
        {"<r>&" + std::string(32, 'q') + ";</r>", "<r>&" + std::string(33, 'q') + ";</r>",
         "Maximum reference name length exceeded"},
        // Depth: every kind of start tag counts.
        {Repeat("<a>", 128) + Repeat("</a>", 128), Repeat("<a>", 129) + Repeat("</a>", 129),
         "Maximum stack depth exceeded"},
        {Repeat("<a x='1'>", 128) + Repeat("</a>", 128),
         Repeat("<a x='1'>", 129) + Repeat("</a>", 129), "Maximum stack depth exceeded"},
        {Repeat("<a>", 127) + "<b/>" + Repeat("</a>", 127),
         Repeat("<a>", 128) + "<b/>" + Repeat("</a>", 128), "Maximum stack depth exceeded"},
    };
    // A document at its limit may still fail for another reason, such as the unknown entity of 32
    // letters, so only its message is ruled out and its verdict is left open.
    for (const Limit& l : limits)
    {
        const TokenizeResult at = Tokenize(l.atLimit);
        const TokenizeResult past = Tokenize(l.pastLimit);
        EXPECT_TRUE(SameResult(at, Tokenize(l.atLimit, 0, 4, true))) << l.message;
        EXPECT_TRUE(SameResult(past, Tokenize(l.pastLimit, 0, 4, true))) << l.message;
        EXPECT_FALSE(past.ok) << l.message;
        EXPECT_EQ(past.message, WithPrefix(l.message));
        // The document at the limit is not refused for this limit.
        EXPECT_NE(at.message, WithPrefix(l.message)) << l.message;
    }
    // Strings at the limit are delivered whole.
    const TokenizeResult r = Tokenize("<r>" + k + "</r>");
    // The assertion also guards the index below, as a refused document might have fewer events.
    // Event 0 is the start tag and event 1 the text.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.events[1], "T " + k);
}

// Refuses every start tag. The flag decides whether it leaves a message first, and the test
// changes it between parses of the same parser.
struct Refuser
{
    bool setOwnMessage = false;
    static bool Start(QelXmlParser* p, const QelString*)
    {
        auto* self = static_cast<Refuser*>(QelXmlParserGetUserData(p));
        if (self->setOwnMessage)
            QelXmlParserSetMessage(p, "my reason");
        return false;
    }
};

TEST(QelXmlParser, RefusingCallbacks)
{
    Refuser refuser;
    QelXmlParser parser;
    QelXmlParserConstruct(&parser, 4, &refuser, Allocator());
    QelXmlParserRegisterStartOfStartTagCallback(&parser, Refuser::Start);
    refuser.setOwnMessage = true;
    PieceSource first("<a/>", 0);
    EXPECT_FALSE(QelXmlParserParse(&parser, &first.stream));
    EXPECT_STREQ(QelStringGetCStr(QelXmlParserGetMessage(&parser)), "my reason");
    // A later refusal without a message of its own does not inherit the old one.
    refuser.setOwnMessage = false;
    PieceSource second("<a/>", 0);
    EXPECT_FALSE(QelXmlParserParse(&parser, &second.stream));
    EXPECT_STREQ(QelStringGetCStr(QelXmlParserGetMessage(&parser)), "Semantic error");
    // Replacing a callback returns the old one; without callbacks it parses.
    EXPECT_EQ(QelXmlParserRegisterStartOfStartTagCallback(&parser, nullptr), &Refuser::Start);
    PieceSource third("<a/>", 0);
    EXPECT_TRUE(QelXmlParserParse(&parser, &third.stream));
    QelXmlParserDestruct(&parser);
}

// Even a callback that claims success cannot supply a replacement: the parse fails with a message
// of its own. With no callback the same document fails as an unknown entity, as the table in
// RulesAndMessages shows.
TEST(QelXmlParser, EntityCallbackDoesNotReplace)
{
    struct Always
    {
        static bool Entity(QelXmlParser*, const QelString*, QelString*) { return true; }
    };
    QelXmlParser parser;
    QelXmlParserConstruct(&parser, 4, nullptr, Allocator());
    QelXmlParserRegisterEntityReferenceCallback(&parser, Always::Entity);
    PieceSource source("<r>&nbsp;</r>", 0);
    EXPECT_FALSE(QelXmlParserParse(&parser, &source.stream));
    EXPECT_STREQ(QelStringGetCStr(QelXmlParserGetMessage(&parser)),
                 "XML: Entity reference replacement not supported");
    QelXmlParserDestruct(&parser);
}

TEST(QelXmlParser, ResumesAcrossDocumentsAfterEndOrError)
{
    Recorder recorder;
    QelXmlParser parser;
    QelXmlParserConstruct(&parser, 4, &recorder, Allocator());
    recorder.Register(&parser);
    PieceSource bad("<a></b>", 0);
    EXPECT_FALSE(QelXmlParserParse(&parser, &bad.stream));
    // Drops what the refused document recorded, so that the comparison below sees the second
    // document alone.
    recorder.events.clear();
    PieceSource good("<c/>", 0);
    EXPECT_TRUE(QelXmlParserParse(&parser, &good.stream));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"S c", "E c"}));
    EXPECT_EQ(parser.line, 1u);
    QelXmlParserDestruct(&parser);
}

// Deterministic mutations of the corpus: whatever the bytes, no sanitizer
// report, and feeding byte by byte gives what feeding whole gives.
TEST(QelXmlParser, MutatedCorpusIsHandledSafely)
{
    std::vector<std::string> seeds;
    for (const char* folder : {"Tokenizer", "Packet", "Crashes"})
        for (const std::string& file : CorpusFiles(folder, ".xml"))
            seeds.push_back(ReadFile(file));
    ASSERT_FALSE(seeds.empty());
    QelPseudoRandomGenerator rng;
    // A fixed seed gives the same documents on every run, so a failure can be repeated.
    QelPseudoRandomGeneratorConstruct(&rng, 0x5EED);
    // The characters are mostly ones with a meaning in markup, plus a few ordinary ones and a byte
    // outside ASCII. The closing NUL is left out of the choice below by the - 1.
    const char kAlphabet[] = "<>/&;#x=\"' ![]-?aZ0\t\n\x80";
    for (int i = 0; i < 3000; ++i)
    {
        std::string doc = seeds[QelPseudoRandomGeneratorGetUint32(&rng) % seeds.size()];
        const int edits = 1 + static_cast<int>(QelPseudoRandomGeneratorGetUint32(&rng) % 4);
        // Erasing can empty a short document, and the remainder by its size would then divide by
        // zero.
        for (int e = 0; e < edits && !doc.empty(); ++e)
        {
            // Position, character and kind of edit are drawn in separate statements, so their
            // order is fixed. The character is drawn even for an erase, which keeps it at three
            // draws per edit; changing that would change all later documents.
            const size_t at = QelPseudoRandomGeneratorGetUint32(&rng) % doc.size();
            const char c =
                kAlphabet[QelPseudoRandomGeneratorGetUint32(&rng) % (sizeof kAlphabet - 1)];
            switch (QelPseudoRandomGeneratorGetUint32(&rng) % 3)
            {
            case 0:
                doc[at] = c;
                break;
            case 1:
                doc.insert(doc.begin() + static_cast<long>(at), c);
                break;
            default:
                doc.erase(at, 1);
                break;
            }
        }
        const TokenizeResult whole = Tokenize(doc);
        const TokenizeResult split = Tokenize(doc, 1);
        ASSERT_EQ(split.events, whole.events) << doc;
        ASSERT_EQ(split.message, whole.message) << doc;
    }
}

} // namespace
