#pragma once
// The properties the presence fuzzer checks on arbitrary input, shared with
// the replay test: no sanitizer report, whatever parses settles when it is
// written and read again, and converts to a status whose document parses.
#include <cstdint>
#include <string>

#include "QelPresencePackage.h"
#include "QelProtocolTranslation.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace signalingtest
{

inline std::string EncodePresence(const QelPresencePackagePresence* presence)
{
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    QelPresencePackagePresenceEncodeRoot(presence, false, false, &out);
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

// The vocabulary has one tag form.
inline bool PresenceRound(const std::string& in, bool, std::string* out)
{
    QelPresencePackagePresence* p = QelPresencePackagePresenceCreateFromXmlWithLength(
        in.data(), in.size(), xmltest::Allocator());
    if (p == nullptr)
        return false;
    *out = EncodePresence(p);
    QelPresencePackagePresenceDestroy(p);
    return true;
}

inline bool CheckPresence(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!xmltest::SettlesInBothForms(input, PresenceRound))
        return false;
    QelPresencePackagePresence* p = QelPresencePackagePresenceCreateFromXmlWithLength(
        input.data(), input.size(), xmltest::Allocator());
    if (p == nullptr)
        return true;
    QelPresenceStatus status;
    QelPresenceStatusConstructDefault(&status, xmltest::Allocator());
    bool ok = QelPresencePackageToPresenceStatus(p, &status);
    QelPresencePackagePresenceDestroy(p);
    QelPresencePackagePresence again;
    QelPresencePackagePresenceConstruct(&again, "", xmltest::Allocator());
    ok = ok && QelPresenceStatusToPresencePackage(&status, &again);
    const std::string text = EncodePresence(&again);
    QelPresencePackagePresenceDestruct(&again);
    QelPresenceStatusDestruct(&status);
    QelPresencePackagePresence* read = QelPresencePackagePresenceCreateFromXmlWithLength(
        text.data(), text.size(), xmltest::Allocator());
    ok = ok && read != nullptr;
    QelPresencePackagePresenceDestroy(read);
    return ok;
}

} // namespace signalingtest
