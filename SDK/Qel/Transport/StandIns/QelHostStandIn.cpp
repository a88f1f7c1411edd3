// Stand-in for host-name resolution until the resolver lands: its module
// pair holds nothing, and the synchronous resolution splits the text, takes
// a literal address as it is and asks getaddrinfo for a name.
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "SDK/Qel/Transport/QelHost.h"

bool QelHostInitialize()
{
    return true;
}

void QelHostUninitialize() {}

namespace
{

// The first colon ends an unbracketed name, so an address that itself contains colons must stand
// in brackets: there the name ends at the closing bracket, and only a colon may follow. The
// outputs are meaningful only when this returns true.
bool Split(const char* text, std::string* name, uint16_t* port)
{
    std::string s(text);
    std::string rest;
    if (!s.empty() && s[0] == '[')
    {
        size_t close = s.find(']');
        if (close == std::string::npos)
            return false;
        *name = s.substr(1, close - 1);
        rest = s.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
    }
    else
    {
        size_t colon = s.find(':');
        *name = s.substr(0, colon);
        if (colon != std::string::npos)
            rest = s.substr(colon);
    }
    unsigned long value = 0;
    // A rest of nothing or of a lone colon carries no port, so "host" and "host:" both give port
    // 0, while "host:5060" gives 5060.
    if (rest.size() > 1)
    {
        char* end = nullptr;
        value = std::strtoul(rest.c_str() + 1, &end, 10);
        // The digits must run to the end of the text: "host:50x" stops at the x and is refused.
        if (*end != '\0')
            return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

QelHostRequestResultStatus StatusOf(int error)
{
    switch (error)
    {
    case 0:
        return QEL_HOST_REQUEST_RESULT_OK;
    case EAI_AGAIN:
        return QEL_HOST_REQUEST_RESULT_SERVER_TEMP_FAIL;
    case EAI_FAIL:
        return QEL_HOST_REQUEST_RESULT_SERVER_FAIL;
    case EAI_FAMILY:
        return QEL_HOST_REQUEST_RESULT_BAD_FAMILY;
    case EAI_NONAME:
        return QEL_HOST_REQUEST_RESULT_UNKNOWN_HOST;
    default:
        return QEL_HOST_REQUEST_RESULT_OTHER_FAILURE;
    }
}

} // namespace

// On a null return the host is not constructed, or has been destructed again, so the caller
// destructs it only after a non-null return. The status may be null, and it is not written when an
// argument is missing or the text does not split.
QelHost* QelHostConstructCStr(QelHost* host, const char* text, QelAllocator* allocator,
                              QelHostRequestResultStatus* status)
{
    std::string name;
    uint16_t port = 0;
    if (!host || !text || !allocator || !Split(text, &name, &port))
        return nullptr;
    QelVector_QelSocketAddressConstructDefault(host, allocator);
    QelIpAddress literal;
    if (QelIpAddressConstructCStr(&literal, name.c_str()))
    {
        QelSocketAddress address;
        QelSocketAddressConstruct(&address, &literal, port);
        QelVector_QelSocketAddressPushBack(host, &address);
        if (status)
            *status = QEL_HOST_REQUEST_RESULT_OK;
        return host;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // Both address families are asked for, and AI_ADDRCONFIG limits them to those configured on
    // the machine. Naming one socket type keeps the same address from coming back once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_RAW;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo* answers = nullptr;
    int error = getaddrinfo(name.c_str(), nullptr, &hints, &answers);
    if (status)
        *status = StatusOf(error);
    if (error != 0)
    {
        QelVector_QelSocketAddressDestruct(host);
        return nullptr;
    }
    // No service was passed to getaddrinfo, so the port from the text is set on each address here.
    // An answer that does not convert is left out.
    for (struct addrinfo* a = answers; a; a = a->ai_next)
    {
        QelSocketAddress address;
        if (QelSocketAddressConstructFromSockaddr(&address, a->ai_addr))
        {
            QelSocketAddressSetPort(&address, port);
            QelVector_QelSocketAddressPushBack(host, &address);
        }
    }
    freeaddrinfo(answers);
    return host;
}

void QelHostDestruct(QelHost* host)
{
    QelVector_QelSocketAddressDestruct(host);
}

const char* QelHostRequestResultStatusStr(QelHostRequestResultStatus status)
{
    // The status value is the index, so the texts must stay in the order of the enum, with
    // OTHER_FAILURE last as the upper bound of the range check.
    static const char* const kTexts[] = {
        "OK",        "BadResult",   "NoAddrInFamily", "ServerTempFail", "ServerFail",
        "BadFamily", "NoAddresses", "UnknownHost",    "OtherFailure"};
    if (status < 0 || status > QEL_HOST_REQUEST_RESULT_OTHER_FAILURE)
        return "Undefined";
    return kTexts[status];
}
