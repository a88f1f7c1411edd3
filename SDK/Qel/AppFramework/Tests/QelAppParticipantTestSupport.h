#pragma once
// A participant for tests: one TCP signalling listener on 127.0.0.1 and
// no ICE (the TCP transport cannot give ICE host candidates).
#include <cstdint>
#include <string>

#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"

namespace qeltest
{

// listenerPort 0 takes any port; the identity then names 5070.
inline int32_t ConstructLoopbackParticipant(QelAppParticipantHandle slot, uint16_t listenerPort,
                                            void* userData, bool opus = false,
                                            bool precedenceOn = false,
                                            QelAppParticipantPrecedence precedence = {},
                                            int32_t reducedAudioRate = 0)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelUri uri;
    QelUriConstructRavu(&uri, nullptr, "127.0.0.1", listenerPort ? listenerPort : 5070, "TCP", a);
    QelVector_QelTransportAddress listeners;
    QelVector_QelTransportAddressConstructDefault(&listeners, a);
    const std::string address = "127.0.0.1:" + std::to_string(listenerPort);
    QelTransportAddress listener;
    QelTransportAddressConstructFromString(&listener, QelAppParticipantGetTcpTransport(),
                                           address.c_str(), address.size());
    QelVector_QelTransportAddressPushBack(&listeners, &listener);
    QelTransportAddressDestruct(&listener);
    const int32_t code = QelAppParticipantConstructEx(slot, "Local", &uri, &listeners, nullptr, 0,
                                                      nullptr, reducedAudioRate, precedenceOn,
                                                      &precedence, nullptr, opus, userData);
    QelVector_QelTransportAddressDestruct(&listeners);
    QelUriDestruct(&uri);
    return code;
}

} // namespace qeltest
