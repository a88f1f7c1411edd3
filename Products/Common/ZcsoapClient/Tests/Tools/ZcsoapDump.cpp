// Writes what the schema check compares with the portal's XSD:
//   zcsoap_dump tables        the generated tables of every portal record, as JSON
//   zcsoap_dump records DIR   each maximal record encoded as a document of its own,
//                             qualified (<name>.xml) and unqualified (<name>.plain.xml),
//                             and the test documents, good and bad (Body*.xml, bad-*.xml)
//   zcsoap_dump envelope IN OUT...  each reply IN parsed and encoded again into its OUT,
//                             with the namespace
#include <cstdio>
#include <cstring>
#include <string>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Xml/QelXmlParser.h"
#include "ZcsoapRecordTypes.h"
#include "ZcsoapTestSupport.h"

namespace
{

std::string Json(const char* text)
{
    std::string out = "\"";
    for (const char* p = text; p != nullptr && *p; ++p)
        out += (*p == '"' || *p == '\\') ? std::string("\\") + *p : std::string(1, *p);
    return out + "\"";
}

std::string Particle(const QelXsdParticle* p)
{
    std::string fns;
    const void* slots[] = {reinterpret_cast<const void*>(p->create),
                           reinterpret_cast<const void*>(p->modify),
                           reinterpret_cast<const void*>(p->createItem),
                           reinterpret_cast<const void*>(p->destroy),
                           reinterpret_cast<const void*>(p->append),
                           reinterpret_cast<const void*>(p->destroyItem)};
    const char* names[] = {"C", "M", "I", "D", "A", "IDel"};
    for (int i = 0; i < 6; ++i)
        if (slots[i] != nullptr)
            fns += std::string(fns.empty() ? "" : ",") + Json(names[i]);
    std::string out =
        "{\"kind\":" + std::to_string(p->kind) + ",\"name\":" + Json(p->name) +
        ",\"min\":" + std::to_string(p->minOccurs) + ",\"max\":" + std::to_string(p->maxOccurs) +
        ",\"id\":" + std::to_string(p->nodeId) + ",\"any\":" + std::to_string(p->wildcard) +
        ",\"type\":" + Json(p->type != nullptr ? p->type->name : "") + ",\"fns\":[" + fns +
        "],\"parts\":[";
    for (int32_t i = 0; i < p->partCount; ++i)
        out += (i ? "," : "") + Particle(p->parts[i]);
    return out + "]}";
}

std::string Type(const QelXsdTypeInfo* t)
{
    return "{\"name\":" + Json(t->name) + ",\"attributes\":" + std::to_string(t->attrCount) +
           ",\"sequence\":" + (t->sequence != nullptr ? Particle(t->sequence) : "null") + "}";
}

int Tables()
{
#define ZCSOAP_TYPE_INFO(name) &TypeInfo_Zcsoap##name,
    const QelXsdTypeInfo* types[] = {ZCSOAP_RECORD_TYPES(ZCSOAP_TYPE_INFO)};
#undef ZCSOAP_TYPE_INFO
    std::string out = "{\"types\":[";
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
        out += (i ? "," : "") + Type(types[i]);
    out += "],\"detailSelectors\":{";
    for (int s = -1; s <= 14; ++s)
        out += (s > -1 ? "," : "") + Json(std::to_string(s).c_str()) + ":" +
               Json(QelXsdChoiceZcsoapDetailParamEnumsToCStr(s));
    out += "},\"responseSelectors\":{";
    for (int s = -1; s <= 73; ++s)
        out += (s > -1 ? "," : "") + Json(std::to_string(s).c_str()) + ":" +
               Json(QelXsdChoiceZcsoapResponsesEnumsToCStr(s));
    out += "}}\n";
    fputs(out.c_str(), stdout);
    return 0;
}

bool Write(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = !text.empty() && fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Writes the record as a document of its own, named after its type.
template <typename T, typename Enc>
bool WriteRecord(const std::string& dir, const char* name, const T* record, Enc encode,
                 QelAllocator* a)
{
    using zcsoaptest::Encoded;
    return Write(dir + "/" + name + ".xml", Encoded(a,
                                                    [&](QelString* out) {
                                                        return encode(record, name, ZCSOAP_NSPREFIX,
                                                                      ZCSOAP_NAMESPACE, false, out);
                                                    })) &&
           Write(dir + "/" + name + ".plain.xml",
                 Encoded(a,
                         [&](QelString* out) { return encode(record, name, "", "", false, out); }));
}

int Records(const std::string& dir)
{
    using namespace zcsoaptest;
    QelAllocator* a = QelMallocAllocatorGet();
    bool ok = true;
    ZcsoapFaultResponseParam fault;
    ZcsoapDetailParam detail;
    ZcsoapRoomModeParam mode;
    ZcsoapEntityParam entity;
    ZcsoapErrorMessageParam message;
    ok = MaximalFault(&fault, a) && MaximalDetail(&detail, a) && MaximalRoomMode(&mode, a) &&
         MaximalEntity(&entity, 1, a) && ok;
    ZcsoapErrorMessageParamConstruct(&message, a);
    ok = ok && ZcsoapErrorMessageParamSetErrorMessage(&message, "no PIN");
    ok = ok && WriteRecord(dir, "FaultResponseParam", &fault, ZcsoapFaultResponseParamEncode, a) &&
         WriteRecord(dir, "DetailParam", &detail, ZcsoapDetailParamEncode, a) &&
         WriteRecord(dir, "ErrorMessageParam", &message, ZcsoapErrorMessageParamEncode, a) &&
         WriteRecord(dir, "RoomModeParam", &mode, ZcsoapRoomModeParamEncode, a) &&
         WriteRecord(dir, "EntityParam", &entity, ZcsoapEntityParamEncode, a);
    ZcsoapFaultResponseParamDestruct(&fault);
    ZcsoapRoomModeParamDestruct(&mode);
    ZcsoapEntityParamDestruct(&entity);
    ZcsoapErrorMessageParamDestruct(&message);
    // An empty detail (no fault in its choice) is a detail all the same.
    ZcsoapDetailParamDestruct(&detail);
    ZcsoapDetailParamConstructDefaultInternal_(&detail, a);
    ok = ok &&
         Write(dir + "/DetailParam-empty.xml",
               Encoded(a,
                       [&](QelString* out)
                       {
                           return ZcsoapDetailParamEncode(&detail, "DetailParam", ZCSOAP_NSPREFIX,
                                                          ZCSOAP_NAMESPACE, false, out);
                       }));
    ZcsoapDetailParamDestruct(&detail);
    // A test document without a body: its required choice is empty.
    ZcsoapTestDocument empty;
    ZcsoapTestDocumentConstructDefaultInternal_(&empty, a);
    ok = ok && Write(dir + "/bad-Body-empty.xml", EncodeDocument(&empty, a, true));
    ZcsoapTestDocumentDestruct(&empty);
    // The test documents, one per body, and one whose level names no value.
    for (int body : {kFault, kDetail, kRoomMode, kEntities})
    {
        ZcsoapTestDocument doc;
        ok = MaximalDocument(&doc, body, a) && ok;
        ok = ok &&
             Write(dir + "/Body" + std::to_string(body) + ".xml", EncodeDocument(&doc, a, true));
        if (body == kRoomMode)
        {
            ZcsoapTestDocumentSetLevel(&doc, 2);
            ok = ok && Write(dir + "/bad-Body-level.xml", EncodeDocument(&doc, a, true));
        }
        ZcsoapTestDocumentDestruct(&doc);
    }
    return ok ? 0 : 1;
}

// Reads a reply and writes it back as the envelope encoder gives it, with
// the schema's namespace: exit 1 when the reply does not parse or encode.
int Envelope(const char* in, const char* out)
{
    FILE* f = fopen(in, "rb");
    if (f == nullptr)
        return 2;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    fclose(f);
    QelAllocator* a = QelMallocAllocatorGet();
    ZcsoapResponseBody* body =
        ZcsoapResponseBodyCreateFromXmlWithLength(text.data(), text.size(), a);
    if (body == nullptr)
        return 1;
    const std::string encoded = zcsoaptest::Encoded(
        a, [&](QelString* s) { return ZcsoapResponseBodyEncodeRoot(body, true, false, s); });
    ZcsoapResponseBodyDestroy(body);
    return !encoded.empty() && Write(out, encoded) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (!QelXmlInitialize())
        return 2;
    int rc = 2;
    if (argc == 2 && strcmp(argv[1], "tables") == 0)
        rc = Tables();
    else if (argc == 3 && strcmp(argv[1], "records") == 0)
        rc = Records(argv[2]);
    else if (argc >= 4 && argc % 2 == 0 && strcmp(argv[1], "envelope") == 0)
        for (int i = 2; i < argc; i += 2)
            rc = i == 2 || rc == 0 ? Envelope(argv[i], argv[i + 1]) : rc;
    else
        fputs("usage: zcsoap_dump tables | records DIR | envelope IN OUT...\n", stderr);
    QelXmlUninitialize();
    return rc;
}
