#pragma once
// Helpers of the TLS tests: a TLS transport over TCP on an engine thread,
// strings, and reaching into TLS addresses.
#include <gtest/gtest.h>

#include <string>

#include "QelCsTls.h"
#include "QelCsTlsTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"

namespace qeltest
{

// A QelString for the length of a statement.
struct Str
{
    QelString s;
    explicit Str(const std::string& text)
    {
        QelStringConstructCStrLen(&s, text.data(), text.size(), QelMallocAllocatorGet());
    }
    ~Str() { QelStringDestruct(&s); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    const QelString* operator&() const { return &s; }
};

// TLS over a TCP transport on one engine thread.
struct TlsOverTcp
{
    TcpOnEngine tcp;
    QelCsTlsTransport tls;
    QelTransport* t = nullptr;
    explicit TlsOverTcp(QelTimerManager* timerManager = nullptr)
    {
        EXPECT_NE(nullptr, QelCsTlsTransportConstruct(&tls, nullptr, tcp.t, timerManager,
                                                      QelMallocAllocatorGet()));
        t = QelCsTlsTransportGetTransport(&tls);
    }
    ~TlsOverTcp() { QelCsTlsTransportDestruct(&tls); }
};

inline QelCsTlsTransportAddress* Data(TestAddress& address)
{
    return static_cast<QelCsTlsTransportAddress*>(QelTransportAddressGetPlugInData(address.get()));
}

inline std::string Text(const QelString& s)
{
    return std::string(QelStringGetCStr(&s), QelStringGetLength(&s));
}

} // namespace qeltest
