// The protocol-stack packet: parsing and encoding of the envelope,
// well-formedness of everything the encoders write (checked by xmllint), what
// a standard reader (Python's ElementTree) finds in it, the version check and
// the buffer stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QelProtocolPacket.h"
#include "SDK/Qel/Utils/QelPseudoRandom.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

using xmltest::Allocator;

namespace
{

// Copies by length instead of up to the first zero byte, so a comparison covers the whole string.
// Encode uses it to turn a packet into text, and the tests compare packets mostly through that
// text.
std::string Str(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Returns a std::string so that the QelString can be destroyed here and callers have nothing to
// release. A failed encoding marks the test as failed but does not stop it; the caller then
// compares whatever was written.
std::string Encode(const QelPacket* p, bool withNamespace = false)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelPacketEncodeRoot(p, withNamespace, false, &out));
    std::string text = Str(&out);
    QelStringDestruct(&out);
    return text;
}

// Holds one item of each kind, plus things the schema does not name: the attributes x and tag, and
// the element future. The request body carries escapes in both an attribute and a text, to show
// that bodies are passed through and not decoded.
constexpr const char kSample[] =
    "<packet srcUri=\"ravu:a@example.com\" dstUri=\"ravu:b@example.com;transport=TCP\" "
    "version=\"2\" x=\"y\">"
    "<response transactionId=\"16\"><replies "
    "version=\"1\"><reply><result>200</result></reply></replies></response>"
    "<ack>16</ack>"
    "<request transactionId=\"17\" tag=\"t\"><commands version=\"1\" "
    "a=\"&quot;&amp;&lt;\"><from>x</from>"
    "<command><sInit><displayText>A &amp; B</displayText></sInit></command></commands></request>"
    "<future k=\"v\">text<inner/></future>"
    "</packet>";

TEST(QelPacket, ParsesItemsInOrderAndEncodesThemBack)
{
    QelPacket* p = QelPacketCreateFromXml(kSample, Allocator());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(QelPacketGetSrcUriAttribute(p), "ravu:a@example.com");
    EXPECT_STREQ(QelPacketGetDstUriAttribute(p), "ravu:b@example.com;transport=TCP");
    EXPECT_EQ(*QelPacketGetVersionAttribute(p), 2);
    // An absent optional attribute reads as NULL, which keeps it distinct from one that is present
    // but empty.
    EXPECT_EQ(QelPacketGetViaAttribute(p), nullptr);
    // Only the value of the unknown attribute x is kept, not its name, so it is written back below
    // under the name unparsedAttr.
    EXPECT_STREQ(QelPacketGetUnparsedAttrAttribute(p), "y");
    const QelVector_QelContent* items = QelPacketGetContentConst(p);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(QelVector_QelContentSize(items), 4u);
    // The vector is read through a const accessor, while the item getters are called with a
    // non-const QelContent; the cast bridges the two and nothing is modified through it.
    auto item = [&](size_t i)
    { return const_cast<QelContent*>(QelVector_QelContentAtConst(items, i)); };
    EXPECT_EQ(QelContentGetSelector(item(0)), QELCONTENT_response);
    EXPECT_EQ(*QelResponseGetTransactionIdAttribute(QelContentGetResponse(item(0))), 16u);
    EXPECT_STREQ(QelResponseGetUnparsed(QelContentGetResponse(item(0))),
                 "<replies version=\"1\"><reply><result>200</result></reply></replies>");
    EXPECT_EQ(QelContentGetSelector(item(1)), QELCONTENT_ack);
    EXPECT_EQ(*QelContentGetAck(item(1)), 16u);
    // Asking an item for a kind it does not hold gives NULL, so a getter can be used without
    // checking the selector first.
    EXPECT_EQ(QelContentGetRequest(item(1)), nullptr);
    QelRequest* request = QelContentGetRequest(item(2));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(*QelRequestGetTransactionIdAttribute(request), 17u);
    EXPECT_STREQ(QelRequestGetUnparsedAttrAttribute(request), "t");
    // The body survives byte for byte, escapes included.
    EXPECT_STREQ(QelRequestGetUnparsed(request),
                 "<commands version=\"1\" "
                 "a=\"&quot;&amp;&lt;\"><from>x</from><command><sInit><displayText>A &amp; "
                 "B</displayText></sInit></command></commands>");
    EXPECT_EQ(QelContentGetSelector(item(3)), QELCONTENT_unparsed);
    // Unknown elements are rebuilt from the parsed input, not copied: the self-closed inner
    // element comes back as a start tag and an end tag.
    EXPECT_STREQ(QelContentGetUnparsed(item(3)), "<future k=\"v\">text<inner></inner></future>");

    // The encoding differs from the sample in four places: x disappears from the end of the packet
    // tag, its value returns as unparsedAttr after version, tag is renamed the same way, and the
    // self-closed element is written out. Each number is the length of the text replaced, for
    // example 6 for the space and x="y".
    std::string expected = kSample;
    expected.replace(expected.find(" x=\"y\""), 6, "");
    expected.replace(expected.find("version=\"2\""), 11, "version=\"2\" unparsedAttr=\"y\"");
    expected.replace(expected.find(" tag=\"t\""), 8, " unparsedAttr=\"t\"");
    expected.replace(expected.find("<inner/>"), 8, "<inner></inner>");
    const std::string encoded = Encode(p);
    EXPECT_EQ(encoded, expected);
    // The prefixed form is linted too, because there the root carries a namespace prefix while the
    // bodies inside it are inserted as they are.
    EXPECT_EQ(xmltest::XmlLint({encoded, Encode(p, true)}, "packet_sample"), "");
    // Packets made by CreateFromXml are released with Destroy; those constructed in a local
    // variable, as in the next test, are released with Destruct.
    QelPacketDestroy(p);
}

TEST(QelPacket, EmptyPacketAndNamespaceForm)
{
    QelPacket p;
    // No content is ever set on this packet, so both forms consist of the root's start and end
    // tags alone.
    ASSERT_NE(QelPacketConstruct(&p, "ravu:a", "ravu:b", 2, Allocator()), nullptr);
    EXPECT_EQ(Encode(&p), "<packet srcUri=\"ravu:a\" dstUri=\"ravu:b\" version=\"2\"></packet>");
    EXPECT_EQ(Encode(&p, true),
              "<Qel:packet xmlns:Qel=\"" QELPACKET_NAMESPACE
              "\" srcUri=\"ravu:a\" dstUri=\"ravu:b\" version=\"2\"></Qel:packet>");
    QelPacket* back = QelPacketCreateFromXml(Encode(&p, true).c_str(), Allocator());
    ASSERT_NE(back, nullptr);
    // A packet without items reads back with a NULL content pointer, not with an empty vector, so
    // callers must check the pointer before asking for the size.
    EXPECT_EQ(QelPacketGetContentConst(back), nullptr);
    QelPacketDestroy(back);
    QelPacketDestruct(&p);
}

TEST(QelPacket, EscapingAndNumbers)
{
    QelPacket p;
    // The first text holds every markup character, with a greater-than sign that follows an
    // apostrophe; the second holds one that follows two closing brackets, the sequence XML forbids
    // in character data.
    ASSERT_NE(QelPacketConstruct(&p, "a<b&\"c'>", "]]>", 2, Allocator()), nullptr);
    QelPacketSetViaAttribute(&p, "v");
    QelRequest request;
    // 4294967295 is the largest 32-bit unsigned value; it must be written without turning
    // negative.
    QelRequestConstruct(&request, "<body></body>", 4294967295u, Allocator());
    QelContent item;
    QelContentConstructRequest(&item, &request, Allocator());
    QelVector_QelContent items;
    QelVector_QelContentConstructDefault(&items, Allocator());
    QelVector_QelContentPushBack(&items, &item);
    QelPacketSetContent(&p, &items);
    // The vector, the item and the request are destroyed before the packet is encoded, so the text
    // below has to come from copies the packet owns.
    QelVector_QelContentDestruct(&items);
    QelContentDestruct(&item);
    QelRequestDestruct(&request);
    const std::string text = Encode(&p);
    // The greater-than sign is escaped only after two closing brackets: it stays plain at the end
    // of srcUri and becomes an entity in dstUri. The apostrophe stays plain as well, since
    // attributes are written in double quotes. Although via was set last, it is written between
    // dstUri and version.
    EXPECT_EQ(text,
              "<packet srcUri=\"a&lt;b&amp;&quot;c'>\" dstUri=\"]]&gt;\" via=\"v\" version=\"2\">"
              "<request transactionId=\"4294967295\"><body></body></request></packet>");
    EXPECT_EQ(xmltest::XmlLint({text}, "packet_escaping"), "");
    QelPacket* back = QelPacketCreateFromXml(text.c_str(), Allocator());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(QelPacketGetSrcUriAttribute(back), "a<b&\"c'>");
    EXPECT_STREQ(QelPacketGetDstUriAttribute(back), "]]>");
    // Encoding the parsed packet again gives the same text, so nothing is escaped twice or lost on
    // the way.
    EXPECT_EQ(Encode(back), text);
    QelPacketDestroy(back);
    QelPacketDestruct(&p);

    // Text escapes the same three characters.
    QelString s, out;
    QelStringConstructCStr(&s, "a<b&\"c'>", Allocator());
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelStringEncode(&s, "t", "", "", false, &out));
    EXPECT_EQ(Str(&out), "<t>a&lt;b&amp;&quot;c'></t>");
    QelStringDestruct(&s);
    QelStringDestruct(&out);

    // "-1" into unsigned, "010" into signed (octal).
    QelPacket* n =
        QelPacketCreateFromXml("<packet srcUri=\"\" dstUri=\"\" version=\"010\"><request "
                               "transactionId=\"-1\"/><ack>010</ack></packet>",
                               Allocator());
    ASSERT_NE(n, nullptr);
    // A leading zero selects base 8, so 010 is 1 times 8 plus 0, which is 8 and not 10.
    EXPECT_EQ(*QelPacketGetVersionAttribute(n), 8);
    const QelVector_QelContent* v = QelPacketGetContentConst(n);
    ASSERT_EQ(QelVector_QelContentSize(v), 2u);
    auto* first = const_cast<QelContent*>(QelVector_QelContentAtConst(v, 0));
    // A negative number wraps into the unsigned range: -1 becomes 2 to the power 32 minus 1.
    EXPECT_EQ(*QelRequestGetTransactionIdAttribute(QelContentGetRequest(first)), 4294967295u);
    // A self-closed request has an empty body, not a NULL one.
    EXPECT_STREQ(QelRequestGetUnparsed(QelContentGetRequest(first)), "");
    // The octal rule holds for the text of an element as well as for attributes, and for unsigned
    // as well as signed numbers.
    EXPECT_EQ(*QelContentGetAck(const_cast<QelContent*>(QelVector_QelContentAtConst(v, 1))), 8u);
    QelPacketDestroy(n);
}

TEST(QelPacket, Refusals)
{
    struct Case
    {
        const char* doc;
        const char* message;
    };
    // In order: a missing srcUri, a request without its transactionId, an unknown root, and an
    // element inside ack, which holds only a number. Unknown elements are kept as unparsed items
    // directly under the packet, as the first test shows, but not in these last two places.
    const Case cases[] = {
        {"<packet dstUri=\"b\" version=\"2\"/>", "Semantic error"},
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request/></packet>", "Semantic error"},
        {"<pkt srcUri=\"a\" dstUri=\"b\" version=\"2\"/>", "Could not find element pkt in schema"},
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><ack>1<x/></ack></packet>",
         "Could not find element x in schema"},
    };
    for (const Case& c : cases)
    {
        // Each case gets its own parser, so the message compared can only come from that case's
        // document.
        QelXsdParser* parser = new QelXsdParser;
        ASSERT_NE(QelXsdParserConstruct(parser, QelPacketGetSchema(), Allocator()), nullptr);
        xmltest::PieceSource source(c.doc, 0);
        EXPECT_FALSE(QelXsdParserParse(parser, &source.stream)) << c.doc;
        EXPECT_STREQ(QelStringGetCStr(QelXsdParserGetMessage(parser)), c.message) << c.doc;
        QelXsdParserDestruct(parser);
        delete parser;
        // The convenience function gives no reason for a refusal, only NULL; the message is
        // available only when the parser is used directly, as above.
        EXPECT_EQ(QelPacketCreateFromXml(c.doc, Allocator()), nullptr);
    }
    // The valid selectors run from 1 to 4; 0 and 5 test the values just outside both ends.
    EXPECT_STREQ(QelContentEnumsToCStr(1), "QELCONTENT_request");
    EXPECT_STREQ(QelContentEnumsToCStr(4), "QELCONTENT_unparsed");
    EXPECT_STREQ(QelContentEnumsToCStr(0), "Unknown enum");
    EXPECT_STREQ(QelContentEnumsToCStr(5), "Unknown enum");
}

// Random texts (markup characters, "]]>", UTF-8) in every string slot:
// the encoding is well-formed and reads back to the same encoding.
TEST(QelPacket, RandomPacketsAreWellFormedAndRoundTrip)
{
    // Some pieces matter in combination: single closing brackets followed by a greater-than sign
    // can form the forbidden sequence across piece borders. The ready-made entity must be treated
    // as plain text, so its ampersand has to be escaped again.
    static const char* const kPieces[] = {
        "a",     "Z",  "0",  " ", "<", ">", "&", "\"", "'", "]]>", "]", "\xc3\xa9", "\xe2\x82\xac",
        "&amp;", "\t", "\n", "=", "/"};
    QelPseudoRandomGenerator rng;
    // A fixed seed repeats the same number sequence on every run, so a failing document can be
    // reproduced.
    QelPseudoRandomGeneratorConstruct(&rng, 0x123456789ABCULL);
    auto text = [&]()
    {
        std::string s;
        // Gives 0 to 11 pieces, so empty strings are among the texts.
        const int n = static_cast<int>(QelPseudoRandomGeneratorGetUint32(&rng) % 12);
        for (int i = 0; i < n; ++i)
            s += kPieces[QelPseudoRandomGeneratorGetUint32(&rng) %
                         (sizeof kPieces / sizeof kPieces[0])];
        return s;
    };
    std::vector<std::string> docs;
    for (int round = 0; round < 40; ++round)
    {
        QelPacket p;
        // The temporary strings live until the call ends, which is long enough for the
        // constructor. C++ does not fix the order in which arguments are evaluated, so the texts
        // may land in different slots under another compiler, even with the same seed.
        QelPacketConstruct(&p, text().c_str(), text().c_str(),
                           static_cast<QelInt>(QelPseudoRandomGeneratorGetUint32(&rng)),
                           Allocator());
        // The two remainders together cover every combination of the optional attributes: round 0
        // sets neither, round 1 both, round 2 only unparsedAttr and round 3 only via.
        if (round % 2)
            QelPacketSetViaAttribute(&p, text().c_str());
        if (round % 3)
            QelPacketSetUnparsedAttrAttribute(&p, text().c_str());
        QelVector_QelContent items;
        QelVector_QelContentConstructDefault(&items, Allocator());
        const int count = static_cast<int>(QelPseudoRandomGeneratorGetUint32(&rng) % 4);
        for (int i = 0; i < count; ++i)
        {
            QelContent item;
            QelContentConstructAck(&item, QelPseudoRandomGeneratorGetUint32(&rng), Allocator());
            QelVector_QelContentPushBack(&items, &item);
            QelContentDestruct(&item);
        }
        // With no items the content is left unset, so these rounds exercise the NULL content and
        // not an empty vector.
        if (count > 0)
            QelPacketSetContent(&p, &items);
        QelVector_QelContentDestruct(&items);
        const std::string encoded = Encode(&p);
        docs.push_back(encoded);
        QelPacket* back = QelPacketCreateFromXml(encoded.c_str(), Allocator());
        ASSERT_NE(back, nullptr) << encoded;
        // Compares encodings instead of fields, so a single check covers every slot of the packet,
        // whichever of them were set.
        EXPECT_EQ(Encode(back), encoded);
        QelPacketDestroy(back);
        QelPacketDestruct(&p);
    }
    // All 40 documents are linted in one call after the loop, so the external tool is not invoked
    // separately for every round.
    EXPECT_EQ(xmltest::XmlLint(docs, "packet_random"), "");
}

TEST(QelPacket, VersionCheck)
{
    EXPECT_EQ(QelPacketGetVersionNumber(), 2);
    EXPECT_FALSE(QelPacketCheckVersion(nullptr));
    // Only an exact match is accepted: 3 is refused just like 1, so the check is not a minimum
    // version.
    const std::pair<const char*, bool> cases[] = {
        {"2", true}, {"1", false}, {"3", false}, {"0", false}, {"-2", false}};
    for (const auto& [version, accepted] : cases)
    {
        const std::string doc =
            std::string("<packet srcUri=\"a\" dstUri=\"b\" version=\"") + version + "\"/>";
        // The parser takes any version; the check tells them apart.
        QelPacket* p = QelPacketCreateFromXml(doc.c_str(), Allocator());
        ASSERT_NE(p, nullptr) << doc;
        EXPECT_EQ(QelPacketCheckVersion(p), accepted) << doc;
        QelPacketDestroy(p);
    }
}

TEST(QelPacket, BodyOnlyEncodingAndNullArguments)
{
    const char body[] = "<replies version=\"1\"><r a=\"&lt;\"/></replies>";
    QelResponse response;
    ASSERT_NE(QelResponseConstruct(&response, body, 9, Allocator()), nullptr);
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    // An empty element name leaves out the element itself and with it the transactionId, so only
    // the body is written, exactly as it was given.
    EXPECT_TRUE(QelResponseEncode(&response, "", "", "", false, &out));
    EXPECT_EQ(Str(&out), body);
    // Emptied first so that the next comparison sees the second encoding alone.
    QelStringAssignCStr(&out, "");
    EXPECT_TRUE(QelResponseEncode(&response, "response", "", "", true, &out));
    EXPECT_EQ(Str(&out), std::string("<response transactionId=\"9\">") + body + "</response>");
    QelResponseSetTransactionIdAttribute(&response, 10);
    EXPECT_EQ(*QelResponseGetTransactionIdAttribute(&response), 10u);
    QelStringDestruct(&out);
    QelResponseDestruct(&response);

    QelRequest empty;
    ASSERT_NE(QelRequestConstruct(&empty, "", 1, Allocator()), nullptr);
    // An empty body reads as an empty string, while a NULL request or response, checked just
    // below, reads as NULL.
    EXPECT_STREQ(QelRequestGetUnparsed(&empty), "");
    QelRequestDestruct(&empty);
    EXPECT_EQ(QelRequestGetUnparsed(nullptr), nullptr);
    EXPECT_EQ(QelResponseGetUnparsed(nullptr), nullptr);
    EXPECT_EQ(QelPacketCreateFromXml(nullptr, Allocator()), nullptr);
    // The document is valid here, so the NULL result is due to the missing allocator alone.
    EXPECT_EQ(QelPacketCreateFromXml("<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"/>", nullptr),
              nullptr);
    EXPECT_EQ(QelPacketCreateFromXmlWithLength(nullptr, 3, Allocator()), nullptr);
    // The length bounds the text: the same document cut short does not parse.
    const std::string doc = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"></packet>";
    QelPacket* whole = QelPacketCreateFromXmlWithLength(doc.data(), doc.size(), Allocator());
    EXPECT_NE(whole, nullptr);
    QelPacketDestroy(whole);
    // One byte less removes the final greater-than sign, so the root's end tag is never completed.
    // The string still has that byte in memory, which shows that reading stops at the given
    // length.
    EXPECT_EQ(QelPacketCreateFromXmlWithLength(doc.data(), doc.size() - 1, Allocator()), nullptr);
}

// What a standard XML reader finds in what we write: the attribute values
// with their markup characters, the items in order, the bodies' own markup,
// and the namespace of the prefixed form.
TEST(QelPacket, ElementTreeReadsWhatWeWrite)
{
    QelPacket p;
    // Contains both kinds of quotes and all the markup characters, so a wrong escape would change
    // the value the Python reader reports.
    ASSERT_NE(QelPacketConstruct(&p, "ravu:a\"b&c<d>e'f", "ravu:b;transport=TCP", 2, Allocator()),
              nullptr);
    QelPacketSetViaAttribute(&p, "v<>");
    QelPacketSetUnparsedAttrAttribute(&p, "&");
    QelRequest request;
    QelRequestConstruct(&request,
                        "<commands version=\"1\"><c a=\"&quot;&amp;&lt;\">x &amp; "
                        "y</c><d></d></commands>",
                        17, Allocator());
    QelResponse response;
    QelResponseConstruct(&response, "<replies></replies>", 16, Allocator());
    // The array elements are raw until the Construct calls below fill all four; each must later be
    // destructed separately from the copies in the vector.
    QelContent items[4];
    QelContentConstructResponse(&items[0], &response, Allocator());
    QelContentConstructAck(&items[1], 16, Allocator());
    QelContentConstructRequest(&items[2], &request, Allocator());
    QelContentConstructUnparsed(&items[3], "<future k=\"v\">t</future>", Allocator());
    QelVector_QelContent vector;
    QelVector_QelContentConstructDefault(&vector, Allocator());
    for (QelContent& item : items)
        QelVector_QelContentPushBack(&vector, &item);
    QelPacketSetContent(&p, &vector);
    const std::string plain = Encode(&p), prefixed = Encode(&p, true);
    EXPECT_EQ(xmltest::XmlLint({plain, prefixed}, "packet_reader"), "");

    // Runs the same assertions on both files and expects decoded attribute values. Only the root's
    // tag changes with the namespace: the prefix is declared for packet alone, so the child tags
    // carry no namespace in either file. The d element has the text None because it is empty.
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns = '{" QELPACKET_NAMESPACE "}'\n"
        "for path, tag in ((sys.argv[1], 'packet'), (sys.argv[2], ns + 'packet')):\n"
        "    root = ET.parse(path).getroot()\n"
        "    assert root.tag == tag, root.tag\n"
        "    assert root.attrib == {'srcUri': 'ravu:a\"b&c<d>e\\'f', 'dstUri': "
        "'ravu:b;transport=TCP', 'via': 'v<>', 'version': '2', 'unparsedAttr': '&'}, "
        "root.attrib\n"
        "    assert [c.tag for c in root] == ['response', 'ack', 'request', 'future'], list(root)\n"
        "    response, ack, request, future = root\n"
        "    assert response.attrib == {'transactionId': '16'} and response[0].tag == 'replies'\n"
        "    assert ack.text == '16'\n"
        "    assert request.attrib == {'transactionId': '17'}\n"
        "    commands = request[0]\n"
        "    assert commands.attrib == {'version': '1'}\n"
        "    assert [(e.tag, e.attrib, e.text) for e in commands] == [('c', {'a': '\"&<'}, 'x & "
        "y'), ('d', {}, None)], list(commands)\n"
        "    assert future.attrib == {'k': 'v'} and future.text == 't'\n"
        "print('ok')\n";
    const std::string scriptPath = xmltest::WriteTestFile("packet_reader.py", script);
    const std::string plainPath = xmltest::WriteTestFile("packet_reader_plain.xml", plain);
    const std::string prefixedPath = xmltest::WriteTestFile("packet_reader_ns.xml", prefixed);
    // The script prints ok only after both files pass. Error output is merged into the result, so
    // a failed assertion shows its Python traceback in the test's message.
    EXPECT_EQ(xmltest::CommandOutput("python3 " + scriptPath + " " + plainPath + " " +
                                     prefixedPath + " 2>&1"),
              "ok\n");

    // Our own reader gives back the same document.
    QelPacket* back = QelPacketCreateFromXml(prefixed.c_str(), Allocator());
    ASSERT_NE(back, nullptr);
    // The prefixed document was parsed but the plain text is expected: the packet does not
    // remember which form it was read from.
    EXPECT_EQ(Encode(back), plain);
    QelPacketDestroy(back);

    QelVector_QelContentDestruct(&vector);
    for (QelContent& item : items)
        QelContentDestruct(&item);
    QelResponseDestruct(&response);
    QelRequestDestruct(&request);
    QelPacketDestruct(&p);
}

TEST(QelBufferStream, ReadsThePieceThenWaitsOrEnds)
{
    struct Case
    {
        std::string piece;
        bool complete;
        int last; // status after the piece's bytes
    };
    // Running out of bytes means no data yet when more pieces may follow, and the end when the
    // piece is marked complete; an empty piece reports this on its first read. The last case has
    // an explicit length of 3 because of its zero byte, and its byte 0xff, which is never valid in
    // UTF-8, shows that the stream passes bytes on unchecked.
    const Case cases[] = {{"", false, QEL_UTF8_STREAM_NO_DATA},
                          {"", true, QEL_UTF8_STREAM_END},
                          {"ab", false, QEL_UTF8_STREAM_NO_DATA},
                          {std::string("a\0\xff", 3), true, QEL_UTF8_STREAM_END}};
    for (const Case& c : cases)
    {
        QelBufferStream piece;
        ASSERT_EQ(QelBufferStreamConstruct(&piece, c.piece.data(), c.piece.size(), c.complete),
                  &piece);
        QelUtf8Stream stream;
        QelUtf8StreamConstruct(&stream, QelBufferStreamRead, &piece);
        std::string read;
        uint8_t byte = 0;
        int status;
        // The first status other than OK ends the loop and is kept for the check below.
        while ((status = QelUtf8StreamRead(&stream, &byte)) == QEL_UTF8_STREAM_OK)
            read += static_cast<char>(byte);
        EXPECT_EQ(read, c.piece);
        EXPECT_EQ(status, c.last);
        // The end is sticky: reading again gives the same status.
        EXPECT_EQ(QelUtf8StreamRead(&stream, &byte), c.last);
    }

    // A document parsed incrementally from pieces, the last one complete.
    QelXsdParser* parser = new QelXsdParser;
    ASSERT_NE(QelXsdParserConstruct(parser, QelPacketGetSchema(), Allocator()), nullptr);
    const std::string doc = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><ack>3</ack></packet>";
    QelPacket* result = nullptr;
    // The callback receives the finished root as an untyped pointer and stores its own copy
    // through the data pointer, so result stays NULL until the document is complete.
    QelXsdParserRegisterRootCallback(
        parser,
        [](QelXsdParser*, void* root, void* data)
        {
            QelPacket* copy =
                static_cast<QelPacket*>(QelAllocatorAllocate(Allocator(), sizeof(QelPacket)));
            QelPacketConstructCopy(copy, static_cast<QelPacket*>(root));
            *static_cast<QelPacket**>(data) = copy;
            return true;
        },
        &result);
    // The document has 63 bytes, so it arrives as six pieces of 10 and one of 3. The cuts ignore
    // the syntax: the first falls inside the name srcUri, the last inside the root's end tag.
    for (size_t at = 0; at < doc.size(); at += 10)
    {
        const bool last = at + 10 >= doc.size();
        QelBufferStream piece;
        QelBufferStreamConstruct(&piece, doc.data() + at, std::min<size_t>(10, doc.size() - at),
                                 last);
        // Both streams are built anew for every piece; what has been parsed so far is held by the
        // parser, which must therefore be the same one throughout.
        QelUtf8Stream stream;
        QelUtf8StreamConstruct(&stream, QelBufferStreamRead, &piece);
        // A piece that ends in the middle of the document is not an error: parsing succeeds and
        // waits for the next call.
        ASSERT_TRUE(QelXsdParserParse(parser, &stream));
        // The result must appear exactly with the piece at offset 60; an earlier one would mean
        // the root was reported before its end tag.
        EXPECT_EQ(result != nullptr, last) << at;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Encode(result), doc);
    QelPacketDestroy(result);
    QelXsdParserDestruct(parser);
    delete parser;
}

} // namespace
