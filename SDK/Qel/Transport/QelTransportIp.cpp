// What the TCP and UDP transports share: load statistics, random ports and
// the address slots.
#include "QelHost.h"
#include "QelTransportAddress.h"
#include "QelTransportInternal.h"
#include "SDK/Qel/Os/QelRandom.h"

// Twelve seconds after the last decay n is 2: 100 packets become 25 and lastDecay moves on by 10
// s, so the remaining 2 s count towards the next period.
void QelTransportDecayCounts_(uint32_t* packets, uint64_t* bytes, QelTime* lastDecay, QelTime now)
{
    constexpr QelTime kPeriod = 5000000000LL;
    // QelTransportPickEngine_ reads the time before it takes the mutex, so another thread may
    // already have moved lastDecay past now.
    if (now <= *lastDecay)
        return;
    const QelTime n = (now - *lastDecay) / kPeriod;
    if (n == 0)
        return;
    *lastDecay += n * kPeriod;
    *packets = n >= 32 ? 0 : *packets >> n;
    *bytes = n >= 64 ? 0 : *bytes >> n;
}

// The caller must pass a maxPort of at least 1 and not below minPort, or the modulo has no valid
// range. For 5000..5009 and r = 12345, the remainder by 10 is 5 and the port 5005.
bool QelTransportRandomPort_(uint16_t minPort, uint16_t maxPort, uint16_t* port)
{
    uint8_t bytes[2];
    if (!QelRandomGetBytes(bytes, sizeof(bytes)))
    {
        QEL_LOG_ERROR(QelTransportGetLogCategory(), "Unable to get random local port");
        return false;
    }
    const uint32_t r = static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
    const uint32_t low = minPort == 0 ? 1 : minPort;
    *port = static_cast<uint16_t>(low + r % (static_cast<uint32_t>(maxPort) - low + 1));
    return true;
}

bool QelTransportIpConstructDefaultAddress_(QelTransport*, QelTransportAddress* address)
{
    QelTransportAddressSetMinPort(address, 0);
    QelTransportAddressSetMaxPort(address, 65535);
    return true;
}

bool QelTransportIpConstructAddressFromSocketAddress_(QelTransport* transport,
                                                      QelTransportAddress* address,
                                                      const QelSocketAddress* socketAddress)
{
    QelTransportAddressSetAddress(address, socketAddress);
    return QelTransportIpConstructDefaultAddress_(transport, address);
}

// The length is ignored and the text read up to its NUL. Of several resolved addresses only the
// first is used.
bool QelTransportIpConstructAddressFromString_(QelTransport* transport,
                                               QelTransportAddress* address, const char* text,
                                               size_t)
{
    QelHost host;
    QelHostRequestResultStatus status = QEL_HOST_REQUEST_RESULT_OTHER_FAILURE;
    if (!QelHostConstructCStr(&host, text, QelMallocAllocatorGet(), &status) ||
        QelVector_QelSocketAddressSize(&host) == 0)
    {
        // Status OK here means the host was built but holds no address, so it must be destructed;
        // after a failed construction it is not.
        if (status == QEL_HOST_REQUEST_RESULT_OK)
        {
            status = QEL_HOST_REQUEST_RESULT_NO_ADDRESSES;
            QelHostDestruct(&host);
        }
        QEL_LOG_ERROR(QelTransportGetLogCategory(), "Error resolving address %s: %s", text,
                      QelHostRequestResultStatusStr(status));
        return false;
    }
    // The pointer leads into the host's vector, so it is used before the host is destructed.
    QelTransportAddressSetAddress(address, QelVector_QelSocketAddressAt(&host, 0));
    QelHostDestruct(&host);
    return QelTransportIpConstructDefaultAddress_(transport, address);
}
