// libFuzzer target (scripts/fuzz.sh): arbitrary bytes as a helper server's
// HTTP request (byte 0 even) or datagram (odd). Every answer must be one of
// the server's own shapes and no posted record may exceed its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Products/Client/ClientLib/AppHelperServerTesting.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/ZeltoClientRecords.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void OnAnswer(const void* data, size_t length, void*)
{
    const std::string text(static_cast<const char*>(data), length);
    Check(length <= 2048);
    Check(text == "ACK" || text == "NAK" || text.rfind("HTTP/1.1 ", 0) == 0 ||
          text.rfind("<cross-domain-policy>", 0) == 0);
    // A redirect's header ends where the server ends it.
    if (text.rfind("HTTP/1.1 302", 0) == 0)
        Check(text.find("\r\n\r\n") == text.size() - 4);
}

void OnPosted(int32_t event, const void* data, uint32_t size, void*)
{
    switch (event)
    {
    case APP_HELPEREVENT_SIGNIN:
    {
        Check(size == sizeof(ZeltoClientInEventSignIn_));
        const auto* s = static_cast<const ZeltoClientInEventSignIn_*>(data);
        Check(s->numberProxies >= 0 && s->numberProxies <= 7);
        Check(memchr(s->serverAddress, 0, sizeof s->serverAddress) != nullptr);
        break;
    }
    case APP_HELPEREVENT_CLIENT_LINK:
        Check(size == sizeof(AppHelperClientLink_));
        break;
    default:
        Check(event == APP_HELPEREVENT_QUIT && size == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    AppHelperServerSetClientLinkEnabled(data[0] & 2);
    AppHelperServer server;
    AppHelperServerParams params{};
    std::strcpy(params.endpointId, "fuzz");
    params.port = 17992;
    // No handler for datagrams: a quit command must not end the process.
    const bool http = (data[0] & 1) == 0;
    AppHelperServerConstruct(&server, &params,
                             http ? static_cast<AppHelperServerHandler>(OnPosted) : nullptr,
                             nullptr, nullptr);
    if (http)
        AppHelperServerProcessRequestForTesting(&server, data + 1, size - 1, OnAnswer, nullptr);
    else
        AppHelperServerProcessDatagramForTesting(&server, data + 1, size - 1, OnAnswer, nullptr);
    AppHelperServerDestruct(&server);
    return 0;
}
