#pragma once
// Helpers of the capability-description tests and fuzzer: reading and
// writing a test document that holds one capabilities element. An encoding
// that fails shows as a text cut short.
#include <string>

#include "QelVuzuDoc.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace vuzutest
{

inline std::string Text(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

inline std::string EncodeDoc(const QelVuzuDocBody* doc, bool compact)
{
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    QelVuzuDocBodyEncodeRoot(doc, false, compact, &out);
    std::string text = Text(&out);
    QelStringDestruct(&out);
    return text;
}

inline std::string EncodeCaps(const QelVuzuCapabilities* caps, bool compact)
{
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    QelVuzuCapabilitiesEncode(caps, compact ? "caps" : "capabilities", "", "", compact, &out);
    std::string text = Text(&out);
    QelStringDestruct(&out);
    return text;
}

// A document parsed from text, destroyed with the holder; doc is NULL when
// the text does not parse.
struct Parsed
{
    QelVuzuDocBody* doc;
    explicit Parsed(const std::string& text, QelAllocator* allocator = xmltest::Allocator())
        : doc(QelVuzuDocBodyCreateFromXmlWithLength(text.data(), text.size(), allocator))
    {
    }
    ~Parsed() { QelVuzuDocBodyDestroy(doc); }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    QelVuzuCapabilities* Caps() const { return QelVuzuDocBodyGetCapabilities(doc); }
};

} // namespace vuzutest
