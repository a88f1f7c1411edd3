// The one writer of portal request texts.
#include <cinttypes>
#include <cstring>

#include "AppZcsoapClientInternal.h"
#include "Products/Common/ZcsoapClient/ZcsoapNamespaces.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

// Builds the XML text of one portal request by appending to the output string. Begin writes the
// envelope, an optional header and the opening tag of the request element, the child writers fill
// that element, and End closes it and reports the result. Begin has to come first, because the
// later calls use the prefix, element name and marks it stores. A failed append clears ok_, which
// stops further appending, so checking the result of End covers the whole sequence.
struct Namespace
{
    const char* prefix;
    const char* base;
    const char* path;
};

// Indexed by AppZcsoapPrefix_.
constexpr Namespace kNamespaces[] = {
    {"user", ZCSOAP_PORTAL_NAMESPACE_BASE, "/user"},
    {"v1", ZCSOAP_PORTAL_NAMESPACE_BASE, "/user/v1_1"},
    {"gues", ZCSOAP_PORTAL_NAMESPACE_BASE, "/guest"},
    {"gen", ZCSOAP_PORTAL_NAMESPACE_BASE, "/general"},
    {"cac", ZCSOAP_SERVICE_NAMESPACE_BASE, "/cac"},
    {"des", ZCSOAP_SERVICE_NAMESPACE_BASE, "/desktop"},
    {"lic", ZCSOAP_SERVICE_NAMESPACE_BASE, "/license"},
};

const char kSoapEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";

} // namespace

void AppZcsoapRequestText::Raw(const char* text)
{
    if (ok_ && QelStringAppendCStr(out_, text) == nullptr)
        ok_ = false;
}

// Null counts as empty text. The limit counts source characters, not written ones: with maxLength
// 2, the text a&b yields the letter a and the whole five-character entity, and the b is dropped.
void AppZcsoapRequestText::Escaped(const char* text, size_t maxLength)
{
    const char* p = text != nullptr ? text : "";
    for (size_t n = 0; *p != '\0' && n < maxLength && ok_; ++p, ++n)
    {
        const char* entity = nullptr;
        switch (*p)
        {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&apos;";
            break;
        default:
            break;
        }
        if (entity != nullptr)
            Raw(entity);
        else if (QelStringAppendChar(out_, *p) == nullptr)
            ok_ = false;
    }
}

void AppZcsoapRequestText::Tag(const char* tag, bool end)
{
    Raw(end ? "</" : "<");
    Raw(prefix_);
    Raw(":");
    Raw(tag);
    Raw(">");
}

void AppZcsoapRequestText::Begin(const AppZcsoap_* soap, AppZcsoapPrefix_ prefix, uint8_t marks,
                                 const char* element)
{
    const Namespace& ns = kNamespaces[prefix];
    prefix_ = ns.prefix;
    element_ = element;
    marks_ = marks;
    char line[512];
    QelSNPrintf(line, sizeof(line), "<soapenv:Envelope xmlns:soapenv=\"%s\" xmlns:%s=\"%s%s\">",
                kSoapEnvelopeNamespace, ns.prefix, ns.base, ns.path);
    char updated[512];
    UpdateSoapEnvelopeWsdlVersion((marks & APP_ZCSOAP_MARK_W) != 0 ? soap->wsdlVersion : "", line,
                                  updated);
    Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    Raw(updated);
    Raw("\n");
    if ((marks & APP_ZCSOAP_MARK_H) != 0)
        Raw("<soapenv:Header/>\n");
    Raw("<soapenv:Body>\n");
    Raw("<");
    Raw(prefix_);
    Raw(":");
    Raw(element_);
    // An empty element is closed right here, which takes precedence over the one-line mark. No
    // child may follow in that case, and End leaves out the closing tag.
    Raw((marks & APP_ZCSOAP_MARK_EMPTY_ELEMENT) != 0 ? "/>\n"
        : (marks & APP_ZCSOAP_MARK_ONE_LINE) != 0    ? ">"
                                                     : ">\n");
}

void AppZcsoapRequestText::Child(const char* tag, const char* value, size_t maxLength)
{
    Tag(tag, false);
    Escaped(value, maxLength);
    Tag(tag, true);
    if ((marks_ & APP_ZCSOAP_MARK_ONE_LINE) == 0)
        Raw("\n");
}

// Leaves the element out altogether for a null or empty value, where Child would write an opening
// and closing tag with nothing between them.
void AppZcsoapRequestText::ChildIf(const char* tag, const char* value, size_t maxLength)
{
    if (value != nullptr && value[0] != '\0')
        Child(tag, value, maxLength);
}

void AppZcsoapRequestText::Int(const char* tag, int32_t value)
{
    // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes are
    // enough.
    char text[16];
    QelSNPrintf(text, sizeof(text), "%" PRId32, value);
    Child(tag, text);
}

void AppZcsoapRequestText::UInt(const char* tag, uint32_t value)
{
    char text[16];
    QelSNPrintf(text, sizeof(text), "%" PRIu32, value);
    Child(tag, text);
}

void AppZcsoapRequestText::Bool(const char* tag, bool value)
{
    Child(tag, value ? "true" : "false");
}

// Starts a nested group whose children the caller writes before calling Close with the same tag;
// nothing here tracks the nesting.
void AppZcsoapRequestText::Open(const char* tag)
{
    Tag(tag, false);
    Raw("\n");
}

void AppZcsoapRequestText::Close(const char* tag)
{
    Tag(tag, true);
    Raw("\n");
}

bool AppZcsoapRequestText::End()
{
    // Must mirror the choice made in Begin: a self-closed element has no closing tag to write.
    if ((marks_ & APP_ZCSOAP_MARK_EMPTY_ELEMENT) == 0)
        Tag(element_, true);
    Raw("\n</soapenv:Body>\n</soapenv:Envelope>\n");
    return ok_;
}
