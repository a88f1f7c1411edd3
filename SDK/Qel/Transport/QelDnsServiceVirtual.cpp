// The scripted resolver. Every lookup owns a real eventfd so that the host
// service's socket engine watches it like a Linux lookup.
#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QelDnsServiceTesting.h"

namespace
{

struct Script
{
    std::string name;
    int32_t family;
    int32_t error;
    std::vector<sockaddr_storage> addresses;
    bool hold;
    int32_t startError;
};

// One live lookup. It copies its answer from the script at the start, so adding or clearing
// scripts later does not change it. The base member must stay first, since Of casts its address
// back to the whole record.
struct VirtualRef
{
    QelDnsServiceRef base;
    int fd;
    std::string name;
    int32_t family;
    int32_t error;
    std::vector<sockaddr_storage> addresses;
    QelDnsServiceReplyFn reply;
    void* context;
};

// Guards the script list and the live list. Replies run without it, so a reply may start another
// lookup.
std::mutex g_virtualMutex;
std::vector<Script> g_scripts;
std::vector<VirtualRef*> g_live;

VirtualRef* Of(QelDnsServiceRef* ref)
{
    return reinterpret_cast<VirtualRef*>(ref);
}

int32_t VirtualGetAddrInfo(QelDnsServiceRef** ref, uint32_t, uint32_t, int32_t family,
                           const char* hostName, QelDnsServiceReplyFn reply, void* context)
{
    std::lock_guard<std::mutex> lock(g_virtualMutex);
    std::string name = hostName ? hostName : "";
    const Script* script = nullptr;
    // There is no break, so the last match wins: scripting a name again overrides its earlier
    // answer. The pointer into the vector stays valid because the mutex is held to the end.
    for (const Script& s : g_scripts)
        if (s.name == name && s.family == family)
            script = &s;
    // A failed start creates no descriptor and does not count as live.
    if (script && script->startError)
        return script->startError;
    auto* r = new VirtualRef{{&kQelDnsServiceVirtualOps},
                             eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
                             name,
                             family,
                             script ? script->error : QEL_DNS_SERVICE_ERR_NO_SUCH_RECORD,
                             script ? script->addresses : std::vector<sockaddr_storage>(),
                             reply,
                             context};
    // A name without a script is readable at once and answers NO_SUCH_RECORD; only a script with
    // hold leaves the descriptor silent.
    if (!script || !script->hold)
    {
        uint64_t one = 1;
        ssize_t n = write(r->fd, &one, sizeof(one));
        (void)n;
    }
    g_live.push_back(r);
    *ref = &r->base;
    return QEL_DNS_SERVICE_ERR_NO_ERROR;
}

int32_t VirtualRefSockFd(QelDnsServiceRef* base)
{
    return Of(base)->fd;
}

int32_t VirtualProcessResult(QelDnsServiceRef* base)
{
    VirtualRef* ref = Of(base);
    uint64_t count = 0;
    ssize_t n = read(ref->fd, &count, sizeof(count));
    // The read fails while nothing was signalled, so a held lookup gives no reply before its
    // release. One read takes the whole counter: a lookup signalled at its start and again by a
    // release stands at 2 and still answers once.
    if (n != sizeof(count))
        return QEL_DNS_SERVICE_ERR_NO_ERROR;
    if (ref->error)
    {
        ref->reply(base, 0, ref->error, nullptr, ref->context);
        return QEL_DNS_SERVICE_ERR_NO_ERROR;
    }
    for (size_t i = 0; i < ref->addresses.size(); ++i)
        ref->reply(base,
                   QEL_DNS_SERVICE_FLAG_ADD |
                       (i + 1 < ref->addresses.size() ? QEL_DNS_SERVICE_FLAG_MORE_COMING : 0u),
                   0, reinterpret_cast<const struct sockaddr*>(&ref->addresses[i]), ref->context);
    // A script with neither error nor address still has to end its lookup. Flags of 0 carry no
    // MORE_COMING, which the host code takes as a successful end without an address.
    if (ref->addresses.empty())
        ref->reply(base, 0, 0, nullptr, ref->context);
    return QEL_DNS_SERVICE_ERR_NO_ERROR;
}

void VirtualDeallocate(QelDnsServiceRef* base)
{
    VirtualRef* ref = Of(base);
    {
        // The lookup leaves the live list before its descriptor is closed, so a release on another
        // thread cannot write to a closed or reused descriptor.
        std::lock_guard<std::mutex> lock(g_virtualMutex);
        for (size_t i = 0; i < g_live.size(); ++i)
            if (g_live[i] == ref)
            {
                g_live.erase(g_live.begin() + static_cast<long>(i));
                break;
            }
    }
    close(ref->fd);
    delete ref;
}

} // namespace

const QelDnsServiceOps kQelDnsServiceVirtualOps = {
    "scripted", VirtualGetAddrInfo, VirtualRefSockFd, VirtualProcessResult, VirtualDeallocate,
};

void QelDnsServiceVirtualScriptForTesting(const char* name, int32_t family, int32_t error,
                                          const char* const* addresses, size_t count, bool hold,
                                          int32_t startError)
{
    Script script{name, family, error, {}, hold, startError};
    for (size_t i = 0; i < count; ++i)
    {
        sockaddr_storage s;
        std::memset(&s, 0, sizeof(s));
        // Any family other than AF_INET is filled in as IPv6. The port stays 0, since the host
        // code sets its own.
        if (family == AF_INET)
        {
            auto* in = reinterpret_cast<sockaddr_in*>(&s);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, addresses[i], &in->sin_addr);
        }
        else
        {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, addresses[i], &in6->sin6_addr);
        }
        script.addresses.push_back(s);
    }
    std::lock_guard<std::mutex> lock(g_virtualMutex);
    g_scripts.push_back(script);
}

void QelDnsServiceVirtualReleaseForTesting(const char* name, int32_t family)
{
    std::lock_guard<std::mutex> lock(g_virtualMutex);
    // Reaches lookups that are already started. One started later from a script with hold needs a
    // release of its own.
    for (VirtualRef* ref : g_live)
        if (ref->name == name && ref->family == family)
        {
            uint64_t one = 1;
            ssize_t n = write(ref->fd, &one, sizeof(one));
            (void)n;
        }
}

void QelDnsServiceVirtualClearForTesting()
{
    std::lock_guard<std::mutex> lock(g_virtualMutex);
    g_scripts.clear();
}

size_t QelDnsServiceVirtualGetLiveCountForTesting()
{
    std::lock_guard<std::mutex> lock(g_virtualMutex);
    // Back at 0 once each started lookup was deallocated, which lets a test find one that was left
    // behind.
    return g_live.size();
}
