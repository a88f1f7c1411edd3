#pragma once
// The portal's answers as text templates, and the operations the portal
// serves. A template line "?key|text" is written only when the value key is
// given; "{{key}}" is a text value (escaped, and stretched when an answer is
// made overlong), "{{*key}}" is written as it stands (numbers, flags, names,
// fragments made from other templates).
#include <cstddef>
#include <map>
#include <string>

namespace qelpeer::portalsoap
{

// The seven request namespaces, one bit each.
enum Namespace : unsigned
{
    NsUser = 1,
    NsV1 = 2,
    NsGuest = 4,
    NsGeneral = 8,
    NsCac = 16,
    NsDesktop = 32,
    NsLicense = 64,
};

struct NamespaceRow
{
    Namespace bit;
    const char* prefix;
    const char* path;
    bool portalBase; // portal base, else the web-service base
};

extern const NamespaceRow kNamespaces[7];
std::string NamespaceUri(const NamespaceRow& row);

// One operation: its request element, SOAPAction, the namespaces its request
// may use (W: also with "/v1_1" appended), its children and its answer.
// Children: names in order; "a|b" either; "x?" optional; "G(...)" a group.
struct Operation
{
    const char* element;
    const char* action;
    unsigned namespaces;
    bool wsdlVersioned;
    const char* children;
    const char* response;
};

extern const Operation kOperations[];
extern const size_t kOperationCount;
const Operation* FindOperation(const std::string& element);

extern const char* const kEnvelope;
extern const char* const kResponse;
extern const char* const kFault;
extern const char* const kEntity;
extern const char* const kFeature;
extern const char* const kLoginAttempt;
extern const char* const kAccessOption;
extern const char* const kRecorder;
// The content of one answer element, by its name; "" when the answer holds
// only what the code assembles.
const char* ContentTemplate(const std::string& response);

// A template's values: text (escaped, stretchable) or raw.
class Values
{
  public:
    Values& Text(const std::string& key, const std::string& value);
    Values& TextIf(const std::string& key, const std::string& value); // only when non-empty
    Values& Raw(const std::string& key, const std::string& value);
    Values& Number(const std::string& key, long long value);
    Values& Flag(const std::string& key, bool value);
    bool Has(const std::string& key) const { return values_.count(key) != 0; }
    // Fills the template; every text becomes exactly overlong characters long
    // when overlong is non-zero.
    std::string Fill(const std::string& text, size_t overlong) const;

  private:
    std::map<std::string, std::pair<bool, std::string>> values_; // raw?, value
};

} // namespace qelpeer::portalsoap
