/*
 * Keeps the choice of back end for address lookups and turns lookup errors into text. Callers
 * fetch the table of operations in use and call through it. A back end set for testing is
 * remembered apart from the one in use, so a later QelDnsServiceInitialize picks it again instead
 * of the Linux one. Both pointers are atomic, but a lookup must be processed and ended with the
 * table that started it.
 */
#include "QelDnsService.h"

#include <atomic>
#include <cstdio>

#include "QelDnsServiceTesting.h"

namespace
{

std::atomic<const QelDnsServiceOps*> g_dnsServiceOps{&kQelDnsServiceLinuxOps};
std::atomic<const QelDnsServiceOps*> g_dnsServiceTestOps{nullptr};

} // namespace

void QelDnsServiceInitialize()
{
    const QelDnsServiceOps* ops = g_dnsServiceTestOps.load();
    g_dnsServiceOps.store(ops ? ops : &kQelDnsServiceLinuxOps);
}

const QelDnsServiceOps* QelDnsServiceGetOps()
{
    return g_dnsServiceOps.load();
}

// The first store makes the choice outlast a later QelDnsServiceInitialize, the second makes it
// count at once. Switch only while no lookup is live, because QelHost.cpp asks for the table anew
// when it processes or deallocates one.
void QelDnsServiceSetOpsForTesting(const QelDnsServiceOps* ops)
{
    g_dnsServiceTestOps.store(ops);
    g_dnsServiceOps.store(ops ? ops : &kQelDnsServiceLinuxOps);
}

const char* QelDnsServiceErrorToStr(int32_t error, char* buffer, size_t size)
{
    // Indexed by -65537 - error, so the order is fixed: -65537 gives 0, -65554 gives 17 and -65568
    // gives 31, the last entry. The null at index 9 (-65546) falls through to the numbered form.
    static const char* const kTexts[] = {"Unknown",
                                         "NoSuchName",
                                         "NoMemory",
                                         "BadParam",
                                         "BadReference",
                                         "BadState",
                                         "BadFlags",
                                         "Unsupported",
                                         "NotInitialized",
                                         nullptr,
                                         "AlreadyRegistered",
                                         "NameConflict",
                                         "Invalid",
                                         "Firewall",
                                         "Incompatible",
                                         "BadInterfaceIndex",
                                         "Refused",
                                         "NoSuchRecord",
                                         "NoAuth",
                                         "NoSuchKey",
                                         "NATTraversal",
                                         "DoubleNAT",
                                         "BadTime",
                                         "BadSig",
                                         "BadKey",
                                         "Transient",
                                         "ServiceNotRunning",
                                         "NATPortMappingUnsupported",
                                         "NATPortMappingDisabled",
                                         "NoRouter",
                                         "PollingMode",
                                         "Timeout"};
    const char* text = nullptr;
    if (error == 0)
        text = "NoError";
    else if (error <= -65537 && error >= -65568)
        text = kTexts[-65537 - error];
    if (text)
        std::snprintf(buffer, size, "%s", text);
    else
        std::snprintf(buffer, size, "Unknown error %d", static_cast<int>(error));
    return buffer;
}
