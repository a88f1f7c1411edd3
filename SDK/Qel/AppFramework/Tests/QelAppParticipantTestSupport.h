#pragma once
// A participant for tests: one TCP signalling listener on 127.0.0.1 and
// either no ICE or ICE on one UDP media address on 127.0.0.1 (the TCP
// transport cannot give ICE host candidates).
#include <cstdint>
#include <string>

#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"

namespace qeltest
{

// The identity of the loopback participant listening on port.
inline std::string LoopbackParticipantUri(uint16_t port, const char* user = nullptr)
{
    QelUri uri;
    QelUriConstructRavu(&uri, user, "127.0.0.1", port, "TCP", QelMallocAllocatorGetDefault());
    char text[256];
    const bool fits = QelUriAsStr(&uri, text, sizeof text) < sizeof text;
    QelUriDestruct(&uri);
    return fits ? text : "";
}

// listenerPort 0 takes any port; the identity then names 5070. user: the
// identity's user part (none by default).
inline int32_t
ConstructLoopbackParticipant(QelAppParticipantHandle slot, uint16_t listenerPort, void* userData,
                             bool opus = false, bool precedenceOn = false,
                             QelAppParticipantPrecedence precedence = {},
                             int32_t reducedAudioRate = 0, bool iceOnLoopback = false,
                             const char* displayName = "Local", const char* user = nullptr)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelUri uri;
    QelUriConstructRavu(&uri, user, "127.0.0.1", listenerPort ? listenerPort : 5070, "TCP", a);
    QelVector_QelTransportAddress listeners;
    QelVector_QelTransportAddressConstructDefault(&listeners, a);
    const std::string address = "127.0.0.1:" + std::to_string(listenerPort);
    QelTransportAddress listener;
    QelTransportAddressConstructFromString(&listener, QelAppParticipantGetTcpTransport(),
                                           address.c_str(), address.size());
    QelVector_QelTransportAddressPushBack(&listeners, &listener);
    QelTransportAddressDestruct(&listener);
    QelVector_QelTransportAddress media;
    QelVector_QelTransportAddressConstructDefault(&media, a);
    if (iceOnLoopback)
    {
        QelTransportAddress udp;
        QelTransportAddressConstructFromString(&udp, QelAppParticipantGetUdpTransport(),
                                               "127.0.0.1:0", 11);
        QelVector_QelTransportAddressPushBack(&media, &udp);
        QelTransportAddressDestruct(&udp);
    }
    const int32_t code = QelAppParticipantConstructEx(
        slot, displayName, &uri, &listeners, iceOnLoopback ? &media : nullptr, iceOnLoopback,
        nullptr, reducedAudioRate, precedenceOn, &precedence, nullptr, opus, userData);
    QelVector_QelTransportAddressDestruct(&media);
    QelVector_QelTransportAddressDestruct(&listeners);
    QelUriDestruct(&uri);
    return code;
}

} // namespace qeltest
