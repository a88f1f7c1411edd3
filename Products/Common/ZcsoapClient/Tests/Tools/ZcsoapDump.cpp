// Writes what the schema check compares with the portal's XSD:
//   zcsoap_dump tables        the generated tables of every portal record, as JSON
//   zcsoap_dump records DIR   each maximal record encoded as a document of its own,
//                             qualified (<name>.xml) and unqualified (<name>.plain.xml),
//                             and the test documents, good and bad (Body*.xml, bad-*.xml)
#include <cstdio>
#include <cstring>
#include <string>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Xml/QelXmlParser.h"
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
    const QelXsdTypeInfo* types[] = {&TypeInfo_ZcsoapErrorMessageParam, &TypeInfo_ZcsoapDetailParam,
                                     &TypeInfo_ZcsoapFaultResponseParam,
                                     &TypeInfo_ZcsoapRoomModeParam, &TypeInfo_ZcsoapEntityParam};
    std::string out = "{\"types\":[";
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
        out += (i ? "," : "") + Type(types[i]);
    out += "],\"detailSelectors\":{";
    for (int s = -1; s <= 14; ++s)
        out += (s > -1 ? "," : "") + Json(std::to_string(s).c_str()) + ":" +
               Json(QelXsdChoiceZcsoapDetailParamEnumsToCStr(s));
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
    else
        fputs("usage: zcsoap_dump tables | records DIR\n", stderr);
    QelXmlUninitialize();
    return rc;
}
