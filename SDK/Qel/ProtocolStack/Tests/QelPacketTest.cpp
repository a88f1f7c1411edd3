// The protocol-stack packet schema: parsing and encoding of the envelope,
// and well-formedness of everything the encoders write (checked by xmllint).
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

std::string Str(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

std::string Encode(const QelPacket* p, bool withNamespace = false)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelPacketEncodeRoot(p, withNamespace, false, &out));
    std::string text = Str(&out);
    QelStringDestruct(&out);
    return text;
}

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
    EXPECT_EQ(QelPacketGetViaAttribute(p), nullptr);
    EXPECT_STREQ(QelPacketGetUnparsedAttrAttribute(p), "y");
    const QelVector_QelContent* items = QelPacketGetContentConst(p);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(QelVector_QelContentSize(items), 4u);
    auto item = [&](size_t i)
    { return const_cast<QelContent*>(QelVector_QelContentAtConst(items, i)); };
    EXPECT_EQ(QelContentGetSelector(item(0)), QELCONTENT_response);
    EXPECT_EQ(*QelResponseGetTransactionIdAttribute(QelContentGetResponse(item(0))), 16u);
    EXPECT_STREQ(QelResponseGetUnparsed(QelContentGetResponse(item(0))),
                 "<replies version=\"1\"><reply><result>200</result></reply></replies>");
    EXPECT_EQ(QelContentGetSelector(item(1)), QELCONTENT_ack);
    EXPECT_EQ(*QelContentGetAck(item(1)), 16u);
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
    EXPECT_STREQ(QelContentGetUnparsed(item(3)), "<future k=\"v\">text<inner></inner></future>");

    std::string expected = kSample;
    expected.replace(expected.find(" x=\"y\""), 6, "");
    expected.replace(expected.find("version=\"2\""), 11, "version=\"2\" unparsedAttr=\"y\"");
    expected.replace(expected.find(" tag=\"t\""), 8, " unparsedAttr=\"t\"");
    expected.replace(expected.find("<inner/>"), 8, "<inner></inner>");
    const std::string encoded = Encode(p);
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(xmltest::XmlLint({encoded, Encode(p, true)}, "packet_sample"), "");
    QelPacketDestroy(p);
}

TEST(QelPacket, EmptyPacketAndNamespaceForm)
{
    QelPacket p;
    ASSERT_NE(QelPacketConstruct(&p, "ravu:a", "ravu:b", 2, Allocator()), nullptr);
    EXPECT_EQ(Encode(&p), "<packet srcUri=\"ravu:a\" dstUri=\"ravu:b\" version=\"2\"></packet>");
    EXPECT_EQ(Encode(&p, true),
              "<Qel:packet xmlns:Qel=\"" QELPACKET_NAMESPACE
              "\" srcUri=\"ravu:a\" dstUri=\"ravu:b\" version=\"2\"></Qel:packet>");
    QelPacket* back = QelPacketCreateFromXml(Encode(&p, true).c_str(), Allocator());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(QelPacketGetContentConst(back), nullptr);
    QelPacketDestroy(back);
    QelPacketDestruct(&p);
}

TEST(QelPacket, EscapingAndNumbers)
{
    QelPacket p;
    ASSERT_NE(QelPacketConstruct(&p, "a<b&\"c'>", "]]>", 2, Allocator()), nullptr);
    QelPacketSetViaAttribute(&p, "v");
    QelRequest request;
    QelRequestConstruct(&request, "<body></body>", 4294967295u, Allocator());
    QelContent item;
    QelContentConstructRequest(&item, &request, Allocator());
    QelVector_QelContent items;
    QelVector_QelContentConstructDefault(&items, Allocator());
    QelVector_QelContentPushBack(&items, &item);
    QelPacketSetContent(&p, &items);
    QelVector_QelContentDestruct(&items);
    QelContentDestruct(&item);
    QelRequestDestruct(&request);
    const std::string text = Encode(&p);
    EXPECT_EQ(text,
              "<packet srcUri=\"a&lt;b&amp;&quot;c'>\" dstUri=\"]]&gt;\" via=\"v\" version=\"2\">"
              "<request transactionId=\"4294967295\"><body></body></request></packet>");
    EXPECT_EQ(xmltest::XmlLint({text}, "packet_escaping"), "");
    QelPacket* back = QelPacketCreateFromXml(text.c_str(), Allocator());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(QelPacketGetSrcUriAttribute(back), "a<b&\"c'>");
    EXPECT_STREQ(QelPacketGetDstUriAttribute(back), "]]>");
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
    EXPECT_EQ(*QelPacketGetVersionAttribute(n), 8);
    const QelVector_QelContent* v = QelPacketGetContentConst(n);
    ASSERT_EQ(QelVector_QelContentSize(v), 2u);
    auto* first = const_cast<QelContent*>(QelVector_QelContentAtConst(v, 0));
    EXPECT_EQ(*QelRequestGetTransactionIdAttribute(QelContentGetRequest(first)), 4294967295u);
    EXPECT_STREQ(QelRequestGetUnparsed(QelContentGetRequest(first)), "");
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
    const Case cases[] = {
        {"<packet dstUri=\"b\" version=\"2\"/>", "Semantic error"},
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request/></packet>", "Semantic error"},
        {"<pkt srcUri=\"a\" dstUri=\"b\" version=\"2\"/>", "Could not find element pkt in schema"},
        {"<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><ack>1<x/></ack></packet>",
         "Could not find element x in schema"},
    };
    for (const Case& c : cases)
    {
        QelXsdParser* parser = new QelXsdParser;
        ASSERT_NE(QelXsdParserConstruct(parser, QelPacketGetSchema(), Allocator()), nullptr);
        xmltest::PieceSource source(c.doc, 0);
        EXPECT_FALSE(QelXsdParserParse(parser, &source.stream)) << c.doc;
        EXPECT_STREQ(QelStringGetCStr(QelXsdParserGetMessage(parser)), c.message) << c.doc;
        QelXsdParserDestruct(parser);
        delete parser;
        EXPECT_EQ(QelPacketCreateFromXml(c.doc, Allocator()), nullptr);
    }
    EXPECT_STREQ(QelContentEnumsToCStr(1), "QELCONTENT_request");
    EXPECT_STREQ(QelContentEnumsToCStr(4), "QELCONTENT_unparsed");
    EXPECT_STREQ(QelContentEnumsToCStr(0), "Unknown enum");
    EXPECT_STREQ(QelContentEnumsToCStr(5), "Unknown enum");
}

// Random texts (markup characters, "]]>", UTF-8) in every string slot:
// the encoding is well-formed and reads back to the same encoding.
TEST(QelPacket, RandomPacketsAreWellFormedAndRoundTrip)
{
    static const char* const kPieces[] = {
        "a",     "Z",  "0",  " ", "<", ">", "&", "\"", "'", "]]>", "]", "\xc3\xa9", "\xe2\x82\xac",
        "&amp;", "\t", "\n", "=", "/"};
    QelPseudoRandomGenerator rng;
    QelPseudoRandomGeneratorConstruct(&rng, 0x123456789ABCULL);
    auto text = [&]()
    {
        std::string s;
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
        QelPacketConstruct(&p, text().c_str(), text().c_str(),
                           static_cast<QelInt>(QelPseudoRandomGeneratorGetUint32(&rng)),
                           Allocator());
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
        if (count > 0)
            QelPacketSetContent(&p, &items);
        QelVector_QelContentDestruct(&items);
        const std::string encoded = Encode(&p);
        docs.push_back(encoded);
        QelPacket* back = QelPacketCreateFromXml(encoded.c_str(), Allocator());
        ASSERT_NE(back, nullptr) << encoded;
        EXPECT_EQ(Encode(back), encoded);
        QelPacketDestroy(back);
        QelPacketDestruct(&p);
    }
    EXPECT_EQ(xmltest::XmlLint(docs, "packet_random"), "");
}

} // namespace
