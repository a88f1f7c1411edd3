// Tokenizer throughput against libexpat on a 4 KiB signalling packet, and
// parsing and encoding that packet through the generated packet binding.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "QelPacket.h"
#include "QelXmlParser.h"

namespace
{

QelAllocator* Allocator()
{
    static QelAllocator allocator;
    static bool once = (QelMallocAllocatorConstruct(&allocator), true);
    (void)once;
    return &allocator;
}

// A packet carrying a session offer of about 4 KiB.
const std::string& Packet()
{
    static const std::string text = []
    {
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
                    std::to_string(i % 250) + "\" port=\"" + std::to_string(5000 + i) +
                    "\"/></media>";
            ++i;
        }
        body += "</capabilities></sInit></command></commands>";
        return "<packet srcUri=\"ravu:alice@example.com\" "
               "dstUri=\"ravu:bob@example.com;transport=TCP\" version=\"2\">"
               "<request transactionId=\"17\">" +
               body + "</request><ack>16</ack></packet>";
    }();
    return text;
}

struct Source
{
    const std::string* text;
    size_t position;
    static int Read(QelUtf8Stream* s, uint8_t* byte)
    {
        auto* self = static_cast<Source*>(s->data);
        if (self->position >= self->text->size())
            return QEL_UTF8_STREAM_END;
        *byte = static_cast<uint8_t>((*self->text)[self->position++]);
        return QEL_UTF8_STREAM_OK;
    }
};

bool OnName(QelXmlParser*, const QelString*)
{
    return true;
}
bool OnAttr(QelXmlParser*, const QelString*, const QelString*)
{
    return true;
}

void BM_QelXmlTokenizer(benchmark::State& state)
{
    const std::string& text = Packet();
    QelXmlParser parser;
    QelXmlParserConstruct(&parser, 4, nullptr, Allocator());
    QelXmlParserRegisterStartOfStartTagCallback(&parser, OnName);
    QelXmlParserRegisterEndOfStartTagCallback(&parser, OnName);
    QelXmlParserRegisterEndTagCallback(&parser, OnName);
    QelXmlParserRegisterAttributeCallback(&parser, OnAttr);
    QelXmlParserRegisterContentCallback(&parser, OnName);
    for (auto _ : state)
    {
        Source source{&text, 0};
        QelUtf8Stream stream;
        QelUtf8StreamConstruct(&stream, Source::Read, &source);
        if (!QelXmlParserParse(&parser, &stream))
            state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    QelXmlParserDestruct(&parser);
}
BENCHMARK(BM_QelXmlTokenizer);

void XMLCALL ExpatStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL ExpatEnd(void*, const XML_Char*) {}
void XMLCALL ExpatText(void*, const XML_Char*, int) {}

void BM_Expat(benchmark::State& state)
{
    const std::string& text = Packet();
    XML_Parser parser = XML_ParserCreate(nullptr);
    for (auto _ : state)
    {
        XML_ParserReset(parser, nullptr);
        XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
        XML_SetCharacterDataHandler(parser, ExpatText);
        if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    XML_ParserFree(parser);
}
BENCHMARK(BM_Expat);

void BM_PacketParse(benchmark::State& state)
{
    const std::string& text = Packet();
    for (auto _ : state)
    {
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
    const std::string& text = Packet();
    QelPacket* p = QelPacketCreateFromXmlWithLength(text.data(), text.size(), Allocator());
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    for (auto _ : state)
    {
        QelStringAssignCStr(&out, "");
        QelPacketEncodeRoot(p, false, false, &out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * QelStringGetLength(&out)));
    QelStringDestruct(&out);
    QelPacketDestroy(p);
}
BENCHMARK(BM_PacketEncode);

} // namespace
