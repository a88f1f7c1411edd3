#pragma once
// The DNS service-discovery address lookup the asynchronous host resolution
// runs on: one lookup per address family, each with a descriptor that turns
// readable when replies are waiting, and a processing call that hands them
// to the reply function on the caller's thread.
//
// Back ends (QelDnsServiceOps): on Linux each lookup runs getaddrinfo on a
// helper thread and signals its eventfd when done; the scripted resolver
// for tests is in QelDnsServiceTesting.h.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Reply and start flags.
#define QEL_DNS_SERVICE_FLAG_MORE_COMING 0x1u
#define QEL_DNS_SERVICE_FLAG_ADD 0x2u
#define QEL_DNS_SERVICE_FLAG_RETURN_INTERMEDIATES 0x1000u
#define QEL_DNS_SERVICE_FLAG_TIMEOUT 0x10000u
#define QEL_DNS_SERVICE_FLAG_SUPPRESS_UNUSABLE 0x8000u

// Errors.
#define QEL_DNS_SERVICE_ERR_NO_ERROR 0
#define QEL_DNS_SERVICE_ERR_UNKNOWN (-65537)
#define QEL_DNS_SERVICE_ERR_NO_MEMORY (-65539)
#define QEL_DNS_SERVICE_ERR_BAD_PARAM (-65540)
#define QEL_DNS_SERVICE_ERR_NO_SUCH_RECORD (-65554)
#define QEL_DNS_SERVICE_ERR_TIMEOUT (-65568)

// Each back end embeds this record first in its own lookup record.
struct QelDnsServiceRef
{
    const struct QelDnsServiceOps* ops;
};

// One reply: an address (flags with ADD) or an error; MORE_COMING while
// further replies of the same processing call follow.
typedef void (*QelDnsServiceReplyFn)(QelDnsServiceRef* ref, uint32_t flags, int32_t error,
                                     const struct sockaddr* address, void* context);

struct QelDnsServiceOps
{
    const char* name;
    // Starts the lookup of one family (AF_INET or AF_INET6); 0 and *ref, or an error.
    int32_t (*getAddrInfo)(QelDnsServiceRef** ref, uint32_t flags, uint32_t interfaceIndex,
                           int32_t family, const char* hostName, QelDnsServiceReplyFn reply,
                           void* context);
    // The descriptor that is readable while replies wait; -1 when none.
    int32_t (*refSockFd)(QelDnsServiceRef* ref);
    // Delivers the waiting replies; 0 or an error.
    int32_t (*processResult)(QelDnsServiceRef* ref);
    // Ends the lookup, also while it still runs; the reply is not called again.
    void (*deallocate)(QelDnsServiceRef* ref);
};

extern const QelDnsServiceOps kQelDnsServiceLinuxOps;

// The back end in use (chosen when the transport library initialises).
const QelDnsServiceOps* QelDnsServiceGetOps();
void QelDnsServiceInitialize();

// "NoError", "NoSuchRecord", ... or "Unknown error %d"; into a buffer of
// 256 bytes; returns it.
const char* QelDnsServiceErrorToStr(int32_t error, char* buffer, size_t size);
