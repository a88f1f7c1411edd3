#pragma once
// Helpers of the tests that build media connections over real UDP on
// 127.0.0.1: the loopback RTP and RTCP components of a negotiated
// connection, on any free port; with srtp, both protected with AES-CM-128
// and HMAC-SHA1-80.
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SDK/Qel/Transport/QelSocketAddress.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace mctest
{

inline void AddLoopbackComponents(QelConnection* connection, QelTransport* transport,
                                  QelAllocator* allocator, bool srtp = false)
{
    for (int32_t type : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
    {
        QelSocketAddress socketAddress;
        QelSocketAddressConstructCStr(&socketAddress, "127.0.0.1:0");
        QelTransportAddress address;
        QelTransportAddressConstructFromSocketAddress(&address, transport, &socketAddress);
        QelComponent component;
        QelComponentConstruct(&component, type, nullptr, allocator);
        QelComponentAddAddress(&component, &address);
        if (srtp)
        {
            QelComponentSetEncryptionCStr(&component, "AES", "CM", 128);
            QelComponentSetAuthenticationCStr(&component, "SHA-1", "HMAC", 160, 80);
        }
        QelConnectionAddComponent(connection, &component);
        QelComponentDestruct(&component);
        QelTransportAddressDestruct(&address);
        QelSocketAddressDestruct(&socketAddress);
    }
}

} // namespace mctest
