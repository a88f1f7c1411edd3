#pragma once
// The properties the capability-description fuzzer checks on arbitrary
// input, shared with the replay test: no sanitizer report, whatever parses
// settles in both tag forms when it is written and read again, and a
// description that translates to the model can be sent again and received
// back.
#include <cstdint>
#include <string>

#include "QelVuzuTestSupport.h"
#include "QelVuzuTranslation.h"

namespace vuzutest
{

// The transports a received address may name: "UDP" and "TCP", plain.
inline QelTransportManager* FuzzTransports()
{
    static QelTransportPlugIn udpPlugIn{}, tcpPlugIn{};
    static QelTransport udp, tcp;
    static QelTransportManager manager;
    static const bool built = []
    {
        udpPlugIn.name = "UDP";
        tcpPlugIn.name = "TCP";
        QelTransportConstructBase(&udp, &udpPlugIn);
        QelTransportConstructBase(&tcp, &tcpPlugIn);
        QelTransportManagerConstruct(&manager, xmltest::Allocator());
        return QelTransportManagerRegisterTransport(&manager, &udp) &&
               QelTransportManagerRegisterTransport(&manager, &tcp);
    }();
    (void)built;
    return &manager;
}

inline bool VuzuRound(const std::string& in, bool shortNames, std::string* out)
{
    Parsed parsed(in);
    if (parsed.doc == nullptr)
        return false;
    *out = EncodeDoc(parsed.doc, shortNames);
    return true;
}

// The model of a description's capabilities, sent and read back: false when
// what was sent cannot be read or received.
inline bool ResendHolds(const QelSessionCapabilities* caps)
{
    QelVuzuCapabilities sent;
    if (QelVuzuCapabilitiesConstructFromGeneric(&sent, caps, xmltest::Allocator()) == nullptr)
        return false;
    const std::string text = "<doc>" + EncodeCaps(&sent, true) + "</doc>";
    QelVuzuCapabilitiesDestruct(&sent);
    Parsed parsed(text);
    if (parsed.doc == nullptr)
        return false;
    QelSessionCapabilities again;
    if (QelSessionCapabilitiesConstructFromVuzu(&again, parsed.Caps(), FuzzTransports(),
                                                xmltest::Allocator()) == nullptr)
        return false;
    QelSessionCapabilitiesDestruct(&again);
    return true;
}

inline bool CheckVuzu(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!xmltest::SettlesInBothForms(input, VuzuRound))
        return false;
    Parsed parsed(input);
    if (parsed.doc == nullptr || parsed.Caps() == nullptr)
        return true;
    QelSessionCapabilities caps;
    if (QelSessionCapabilitiesConstructFromVuzu(&caps, parsed.Caps(), FuzzTransports(),
                                                xmltest::Allocator()) == nullptr)
        return true;
    const bool ok = ResendHolds(&caps);
    QelSessionCapabilitiesDestruct(&caps);
    return ok;
}

} // namespace vuzutest
