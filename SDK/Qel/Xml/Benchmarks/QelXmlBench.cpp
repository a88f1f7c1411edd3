// The tokenizer against libexpat with equivalent callbacks, round by round
// (see QelBenchPeer.h), on documents of the shapes the endpoint reads: a
// one-line signalling packet, an indented SOAP response, a tab-indented
// conference state document full of attributes, and a text-heavy message
// log with entities, non-ASCII text and CDATA. Then parsing and encoding
// the packet through the generated binding.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <string>

#include "QelPacket.h"
#include "QelXmlParser.h"
#include "SDK/Qel/Utils/Tests/QelBenchPeer.h"

namespace
{

QelAllocator* Allocator()
{
    // The comma expression lets the initializer of the second static run the constructor, so it
    // happens exactly once, on the first call. Declaration order matters: the allocator has to
    // exist before its address is passed on. Later calls only return the pointer, and every
    // parser, string and packet here shares it.
    static QelAllocator allocator;
    static bool once = (QelMallocAllocatorConstruct(&allocator), true);
    (void)once;
    return &allocator;
}

// A packet carrying a session offer of about 4 KiB.
std::string Packet()
{
    // The body is built apart from the packet wrapper so that the loop below can measure it alone.
    // The wrapper adds its own bytes on top of the 3800 limit.
    std::string body =
        "<commands version=\"1\"><from>ravu:alice@example.com</from><command isFocus=\"false\">"
        "<dialogId><local>6b8b4567327b23c6</local><remote>643c986966334873</remote></dialogId>"
        "<sInit><displayText>Alice &amp; Bob's meeting</displayText><capabilities>";
    int i = 0;
    while (body.size() < 3800)
    {
        body += "<media id=\"" + std::to_string(i) +
                "\" type=\"video\" transport=\"UDP\">"
                "<format name=\"H264\" clock=\"90000\" pt=\"" +
                std::to_string(96 + i % 30) +
                "\"/>"
                "<address host=\"192.0.2." +
                std::to_string(i % 250) + "\" port=\"" + std::to_string(5000 + i) + "\"/></media>";
        ++i;
    }
    body += "</capabilities></sInit></command></commands>";
    return "<packet srcUri=\"ravu:alice@example.com\" "
           "dstUri=\"ravu:bob@example.com;transport=TCP\" version=\"2\">"
           "<request transactionId=\"17\">" +
           body + "</request><ack>16</ack></packet>";
}

// Deterministic prose: words drawn by a small generator.
struct Words
{
    // Each builder creates its own Words, so its text starts from this seed and does not depend on
    // which document was built first.
    unsigned state = 12345;
    unsigned Next(unsigned n)
    {
        // Unsigned overflow wraps, which this generator relies on; a signed state would be
        // undefined behaviour. The result uses the upper bits because the low bits of such a
        // generator repeat with short periods. From 12345 the first state is 3554416254, shifted
        // to 54236, so Next(20) gives 16. The argument n must not be zero.
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    }
    std::string Sentence(int words)
    {
        static const char* const kWords[] = {
            "the",      "meeting",   "will",    "start", "after",   "review",  "of",
            "agenda",   "items",     "and",     "a",     "short",   "update",  "from",
            "each",     "team",      "network", "video", "quality", "was",     "stable",
            "during",   "last",      "week's",  "call",  "we",      "should",  "plan",
            "réunion",  "überblick", "会议",    "next",  "steps",   "release", "notes",
            "customer", "feedback",  "on",      "audio", "echo",    "issues",  "resolved"};
        std::string s;
        for (int i = 0; i < words; ++i)
        {
            if (i)
                s += ' ';
            // The divisor follows the array size, so words can be added or removed freely. Doing
            // so, or changing the number of draws, alters all generated text that follows and
            // makes timings incomparable with earlier runs.
            s += kWords[Next(sizeof kWords / sizeof kWords[0])];
        }
        return s + ".";
    }
};

std::string Soap()
{
    Words w;
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "xmlns:p=\"urn:example:portal\">\n"
                    "  <soap:Body>\n"
                    "    <p:GetMeetingsResponse>\n";
    // The size is tested only between whole meetings, so the document passes 32 KiB by at most one
    // record plus the closing tags and never ends inside an element.
    for (int i = 0; d.size() < 32 * 1024; ++i)
    {
        const std::string n = std::to_string(i);
        d += "      <p:meeting>\n"
             "        <p:id>" +
             std::to_string(8200000 + i * 37) +
             "</p:id>\n"
             "        <p:title>Weekly sync " +
             n +
             "</p:title>\n"
             "        <p:organizer>user" +
             n +
             "@example.com</p:organizer>\n"
             "        <p:start>2024-03-01T10:00:00Z</p:start>\n"
             "        <p:duration>3600</p:duration>\n"
             "        <p:description>" +
             w.Sentence(12 + int(w.Next(20))) +
             "</p:description>\n"
             "        <p:participants>\n";
        // The first participant is the presenter and the other two are attendees. User numbers do
        // not repeat between meetings: meeting 2 lists users 6, 7 and 8.
        for (int k = 0; k < 3; ++k)
            d += "          <p:participant role=\"" + std::string(k ? "attendee" : "presenter") +
                 "\">user" + std::to_string(i * 3 + k) + "@example.com</p:participant>\n";
        d += "        </p:participants>\n"
             "      </p:meeting>\n";
    }
    return d + "    </p:GetMeetingsResponse>\n  </soap:Body>\n</soap:Envelope>\n";
}

std::string Conference()
{
    std::string d = "<conference-info entity=\"conf:4711@example.com\" state=\"full\" "
                    "version=\"7\">\n\t<conference-description>\n\t\t<display-text>Design "
                    "review</display-text>\n\t</conference-description>\n\t<users>\n";
    for (int i = 0; d.size() < 32 * 1024; ++i)
    {
        const std::string n = std::to_string(i);
        // Media ids are the user number with a 1 or 2 appended, so user 5 has 51 for audio and 52
        // for video. The src-id values start from separate bases, 100005 and 200005 for that user.
        d += "\t\t<user entity=\"ravu:user" + n + "@example.com\" state=\"full\">\n" +
             "\t\t\t<display-text>User " + n + "</display-text>\n" +
             "\t\t\t<endpoint entity=\"ravu:user" + n + "@example.com;gr=" + n +
             "\" state=\"full\">\n" + "\t\t\t\t<status>connected</status>\n" +
             "\t\t\t\t<joining-method>dialed-in</joining-method>\n" + "\t\t\t\t<media id=\"" + n +
             "1\" label=\"audio-" + n + "\" type=\"audio\" status=\"sendrecv\" src-id=\"" +
             std::to_string(100000 + i) + "\"/>\n" + "\t\t\t\t<media id=\"" + n +
             "2\" label=\"video-" + n + "\" type=\"video\" status=\"sendonly\" src-id=\"" +
             std::to_string(200000 + i) + "\"/>\n" + "\t\t\t</endpoint>\n" + "\t\t</user>\n";
    }
    return d + "\t</users>\n</conference-info>\n";
}

std::string Messages()
{
    Words w;
    std::string d = "<messages conference=\"4711\">\n";
    for (int i = 0; d.size() < 64 * 1024; ++i)
    {
        // Senders repeat after 17 messages. Minutes run from 10 to 59, which keeps them at two
        // digits without padding.
        d += "  <message id=\"" + std::to_string(i) + "\" from=\"user" + std::to_string(i % 17) +
             "@example.com\" time=\"2024-03-01T10:" + std::to_string(10 + i % 50) + ":00Z\">\n" +
             "    <body>";
        // The count is between 2 and 7. The first draw from the seed is 54236 % 6 = 2, so the
        // first message has four sentences.
        const int sentences = 2 + int(w.Next(6));
        for (int s = 0; s < sentences; ++s)
        {
            d += w.Sentence(8 + int(w.Next(16)));
            d += w.Next(5) == 0 ? " Q&amp;A &lt;later&gt; " : " ";
        }
        d += "</body>\n";
        // Messages 0, 8, 16 and so on also carry a comment and a CDATA section, whose bare < and
        // && would be malformed in ordinary text.
        if (i % 8 == 0)
            d += "    <!-- edited -->\n    <attachment><![CDATA[if (a < b && c) { "
                 "return x; }]]></attachment>\n";
        d += "  </message>\n";
    }
    return d + "</messages>\n";
}

// Real documents that Debian packages install, of three shapes: the
// keyboard layout registry (xkb-data: indented, short text elements), the
// MIME database (shared-mime-info: text-heavy, translations, non-ASCII) and
// the Wayland core protocol (libwayland-dev: attributes with long
// descriptions). Empty when the package is not installed.
const char* const kRealDocuments[] = {
    "/usr/share/X11/xkb/rules/base.xml",
    "/usr/share/mime/packages/freedesktop.org.xml",
    "/usr/share/wayland/wayland.xml",
};

std::string ReadFile(const char* path)
{
    std::string text;
    // A file that cannot be opened leaves the text empty, which the benchmark takes as the sign to
    // skip that shape.
    if (FILE* f = fopen(path, "rb"))
    {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        fclose(f);
    }
    // The tokenizer takes no document type declaration: both sides parse
    // the document without it (and its internal subset).
    const size_t at = text.find("<!DOCTYPE");
    if (at != std::string::npos)
    {
        const size_t bracket = text.find('[', at), close = text.find('>', at);
        // With an internal subset, the first > may belong to a declaration inside the brackets, so
        // the end is searched as ]> instead. Without a bracket, or with one only after the first
        // >, that > ends the declaration. Either way end is the index of the closing >.
        const size_t end = bracket < close ? text.find("]>", bracket) + 1 : close;
        // If ]> is not found, npos + 1 wraps to 0 and the second test rejects it, leaving the text
        // unchanged. The extra 1 in the erase count removes the > itself.
        if (end != std::string::npos && end > at)
            text.erase(at, end + 1 - at);
    }
    return text;
}

const std::string& Document(int shape)
{
    // The first call builds all seven documents, including the file reads, whichever shape is
    // asked for; later calls return references to the same strings. The index is not checked, so
    // the registered range must match this array.
    static const std::string docs[] = {Packet(),
                                       Soap(),
                                       Conference(),
                                       Messages(),
                                       ReadFile(kRealDocuments[0]),
                                       ReadFile(kRealDocuments[1]),
                                       ReadFile(kRealDocuments[2])};
    return docs[shape];
}

// One function serves the start-of-start-tag, end-of-start-tag, end-tag and content events, since
// they share a signature. Attributes need their own callback because they pass two strings.
bool OnName(QelXmlParser*, const QelString*)
{
    return true;
}
bool OnAttr(QelXmlParser*, const QelString*, const QelString*)
{
    return true;
}

// Expat hands over the attributes as an array in the start handler, so three handlers cover what
// takes five registrations on the other side.
void XMLCALL ExpatStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL ExpatEnd(void*, const XML_Char*) {}
void XMLCALL ExpatText(void*, const XML_Char*, int) {}

// range(0): the document shape, 0 packet, 1 SOAP, 2 conference, 3 messages,
// 4-6 the real documents (xkb rules, MIME database, Wayland protocol).
void TokenizerVsExpat(benchmark::State& state)
{
    const std::string& text = Document(static_cast<int>(state.range(0)));
    if (text.empty())
    {
        // Returning here comes before either parser is created, so there is nothing to release.
        state.SkipWithError("document not installed");
        return;
    }
    QelXmlParser parser;
    QelXmlParserConstruct(&parser, 4, nullptr, Allocator());
    QelXmlParserRegisterStartOfStartTagCallback(&parser, OnName);
    QelXmlParserRegisterEndOfStartTagCallback(&parser, OnName);
    QelXmlParserRegisterEndTagCallback(&parser, OnName);
    QelXmlParserRegisterAttributeCallback(&parser, OnAttr);
    QelXmlParserRegisterContentCallback(&parser, OnName);
    XML_Parser expat = XML_ParserCreate(nullptr);
    // Both lambdas capture this by reference and can only clear it, so a failure in any round is
    // still visible after the run.
    bool ok = true;
    qelbench::Side ours{nullptr, [&]
                        {
                            QelUtf8Stream stream;
                            QelUtf8StreamConstructBuffer(&stream, text.data(), text.size());
                            // The parse call stands left of &&, so it runs even after an earlier
                            // failure. With the operands swapped, later rounds would time nothing.
                            ok = QelXmlParserParse(&parser, &stream) && ok;
                        }};
    qelbench::Side peer{nullptr, [&]
                        {
                            // A parser that has finished a document must be reset before it
                            // accepts another. The reset also clears the handlers, so they are set
                            // again in every round.
                            XML_ParserReset(expat, nullptr);
                            XML_SetElementHandler(expat, ExpatStart, ExpatEnd);
                            XML_SetCharacterDataHandler(expat, ExpatText);
                            // The whole document goes in as one final buffer, and expat takes its
                            // length as an int.
                            ok = XML_Parse(expat, text.data(), static_cast<int>(text.size()), 1) ==
                                     XML_STATUS_OK &&
                                 ok;
                        }};
    qelbench::RunAgainstPeer(state, ours, peer, static_cast<double>(text.size()));
    if (!ok)
        state.SkipWithError("a parser refused the document");
    state.counters["bytes"] = static_cast<double>(text.size());
    // Both parsers are released only after the run, because the lambdas refer to them in every
    // round.
    XML_ParserFree(expat);
    QelXmlParserDestruct(&parser);
}
// DenseRange includes both ends, giving shapes 0 to 6. With manual time, the reported figure is
// the one set on the state, not the library's own clock.
BENCHMARK(TokenizerVsExpat)->DenseRange(0, 6)->ArgName("shape")->UseManualTime();

void BM_PacketParse(benchmark::State& state)
{
    const std::string text = Packet();
    for (auto _ : state)
    {
        // Each iteration destroys the packet it created, so the measured cost covers building and
        // tearing down.
        QelPacket* p = QelPacketCreateFromXmlWithLength(text.data(), text.size(), Allocator());
        if (p == nullptr)
            state.SkipWithError("packet parse failed");
        QelPacketDestroy(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PacketParse);

void BM_PacketEncode(benchmark::State& state)
{
    const std::string text = Packet();
    // Parsing happens once, outside the loop, so only encoding is timed, on the same packet each
    // time.
    QelPacket* p = QelPacketCreateFromXmlWithLength(text.data(), text.size(), Allocator());
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    for (auto _ : state)
    {
        QelStringAssignCStr(&out, "");
        QelPacketEncodeRoot(p, false, false, &out);
        // This keeps the compiler from treating the encoded result as unused.
        benchmark::DoNotOptimize(out.data);
    }
    // The length of the last output stands for every iteration, since the packet and flags do not
    // change. It has to be read before the string is destructed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * QelStringGetLength(&out)));
    QelStringDestruct(&out);
    QelPacketDestroy(p);
}
BENCHMARK(BM_PacketEncode);

} // namespace
