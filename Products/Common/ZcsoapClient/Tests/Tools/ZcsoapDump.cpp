// Writes what the schema check compares with the portal's XSD:
//   zcsoap_dump tables        the generated tables of every portal record, as JSON
//   zcsoap_dump records DIR   each maximal record encoded as a document of its own,
//                             qualified (<name>.xml) and unqualified (<name>.plain.xml),
//                             and the test documents, good and bad (Body*.xml, bad-*.xml)
//   zcsoap_dump envelope IN OUT...  each reply IN parsed and encoded again into its OUT,
//                             with the namespace
//   zcsoap_dump body IN OUT...      the same for request bodies
//   zcsoap_dump bad-bodies DIR      request bodies whose records hold what the schema
//                             refuses (bad-*.xml)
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
    out += "},\"requestSelectors\":{";
    for (int s = -1; s <= 72; ++s)
        out += (s > -1 ? "," : "") + Json(std::to_string(s).c_str()) + ":" +
               Json(QelXsdChoiceZcsoapRequestsEnumsToCStr(s));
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

std::string EncodedBody(const ZcsoapRequests* body, QelAllocator* a)
{
    return zcsoaptest::Encoded(a, [&](QelString* s)
                               { return ZcsoapRequestsEncodeRoot(body, true, false, s); });
}

// Request bodies whose records encode what the schema refuses: a client type
// outside its values, a validity time of 0 and a join without a conference.
int BadBodies(const std::string& dir)
{
    QelAllocator* a = QelMallocAllocatorGet();
    ZcsoapRequests body;
    ZcsoapRequestsConstructDefaultInternal_(&body, a);
    ZcsoapClientVersionRequestParam version;
    ZcsoapClientVersionRequestParamConstruct(&version, static_cast<ZcsoapClientTypeEnum>(11), a);
    bool ok = ZcsoapRequestsSetClientVersionRequest(&body, &version) != nullptr &&
              Write(dir + "/bad-ClientType.xml", EncodedBody(&body, a));
    ZcsoapClientVersionRequestParamDestruct(&version);
    ZcsoapGenerateAuthTokenRequestParam token;
    ok = ZcsoapGenerateAuthTokenRequestParamConstruct(&token, 0, "endpoint", a) != nullptr && ok;
    ok = ok && ZcsoapRequestsSetGenerateAuthTokenRequest(&body, &token) != nullptr &&
         Write(dir + "/bad-validityTime.xml", EncodedBody(&body, a));
    ZcsoapGenerateAuthTokenRequestParamDestruct(&token);
    ZcsoapJoinConferenceRequestParam join;
    ZcsoapJoinConferenceRequestParamConstruct(&join, a);
    ok = ok && ZcsoapRequestsSetJoinConferenceRequest(&body, &join) != nullptr &&
         Write(dir + "/bad-JoinConference.xml", EncodedBody(&body, a));
    ZcsoapJoinConferenceRequestParamDestruct(&join);
    ZcsoapRequestsDestruct(&body);
    return ok ? 0 : 1;
}

std::string ReadFile(const char* path, bool* ok)
{
    std::string text;
    FILE* f = fopen(path, "rb");
    *ok = f != nullptr;
    if (f == nullptr)
        return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Reads a reply or a request body and writes it back as its root encoder
// gives it, with the schema's namespace: exit 1 when it does not parse or
// encode, 2 when it cannot be read.
int Reencode(bool request, const char* in, const char* out)
{
    bool read = false;
    const std::string text = ReadFile(in, &read);
    if (!read)
        return 2;
    QelAllocator* a = QelMallocAllocatorGet();
    std::string encoded;
    if (request)
    {
        ZcsoapRequests* body = ZcsoapRequestsCreateFromXmlWithLength(text.data(), text.size(), a);
        if (body == nullptr)
            return 1;
        encoded = EncodedBody(body, a);
        ZcsoapRequestsDestroy(body);
    }
    else
    {
        ZcsoapResponseBody* body =
            ZcsoapResponseBodyCreateFromXmlWithLength(text.data(), text.size(), a);
        if (body == nullptr)
            return 1;
        encoded = zcsoaptest::Encoded(
            a, [&](QelString* s) { return ZcsoapResponseBodyEncodeRoot(body, true, false, s); });
        ZcsoapResponseBodyDestroy(body);
    }
    return !encoded.empty() && Write(out, encoded) ? 0 : 1;
}

// Each IN of the pairs into its OUT, up to the first that fails.
int ReencodeAll(bool request, int count, char** paths)
{
    for (int i = 0; i + 1 < count; i += 2)
        if (int rc = Reencode(request, paths[i], paths[i + 1]); rc != 0)
        {
            fprintf(stderr, "%s: not parsed, encoded or written\n", paths[i]);
            return rc;
        }
    return 0;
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
    else if (argc == 3 && strcmp(argv[1], "bad-bodies") == 0)
        rc = BadBodies(argv[2]);
    else if (argc >= 4 && argc % 2 == 0 &&
             (strcmp(argv[1], "envelope") == 0 || strcmp(argv[1], "body") == 0))
        rc = ReencodeAll(argv[1][0] == 'b', argc - 2, argv + 2);
    else
        fputs("usage: zcsoap_dump tables | records DIR | bad-bodies DIR | envelope IN OUT... | "
              "body IN OUT...\n",
              stderr);
    QelXmlUninitialize();
    return rc;
}
