// DNS service lookups on Linux: getaddrinfo for one family on a helper
// thread, completed through an eventfd. A lookup ended early leaves its
// thread to finish alone; the shared record lives until both are done.
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "QelDnsService.h"

namespace
{

// Held by both the lookup and its helper thread through a shared_ptr. The last holder to let go
// closes the eventfd, so the thread cannot write to a descriptor number that was closed and
// reused. The mutex guards done, error and addresses; fd is set before the thread starts and stays
// the same.
struct Shared
{
    int fd = -1;
    std::mutex mutex;
    bool done = false;
    int32_t error = 0;
    std::vector<sockaddr_storage> addresses;
    ~Shared()
    {
        if (fd >= 0)
            close(fd);
    }
};

int32_t ErrorOf(int eai)
{
    switch (eai)
    {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return QEL_DNS_SERVICE_ERR_NO_SUCH_RECORD;
    // Both server failures become TIMEOUT, which QelHost.cpp reports as SERVER_FAIL.
    case EAI_AGAIN:
    case EAI_FAIL:
        return QEL_DNS_SERVICE_ERR_TIMEOUT;
    case EAI_MEMORY:
        return QEL_DNS_SERVICE_ERR_NO_MEMORY;
    default:
        return QEL_DNS_SERVICE_ERR_UNKNOWN;
    }
}

struct LinuxRef
{
    // Must stay the first member: callers hold only its address, and Of casts that back to the
    // whole record.
    QelDnsServiceRef base;
    std::shared_ptr<Shared> shared;
    QelDnsServiceReplyFn reply;
    void* context;
};

LinuxRef* Of(QelDnsServiceRef* ref)
{
    return reinterpret_cast<LinuxRef*>(ref);
}

int32_t LinuxGetAddrInfo(QelDnsServiceRef** ref, uint32_t flags, uint32_t, int32_t family,
                         const char* hostName, QelDnsServiceReplyFn reply, void* context)
{
    if (!ref || !reply || (family != AF_INET && family != AF_INET6))
        return QEL_DNS_SERVICE_ERR_BAD_PARAM;
    // The thread starts before the ref exists. If the ref then cannot be allocated, the thread
    // still finishes on its own share, and the result goes away with it.
    auto shared = std::make_shared<Shared>();
    shared->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared->fd < 0)
        return QEL_DNS_SERVICE_ERR_NO_MEMORY;
    std::string name = hostName ? hostName : "";
    bool addrConfig = (flags & QEL_DNS_SERVICE_FLAG_SUPPRESS_UNUSABLE) != 0;
    try
    {
        std::thread(
            [shared, name, family, addrConfig]
            {
                struct addrinfo hints;
                std::memset(&hints, 0, sizeof(hints));
                hints.ai_family = family;
                // One fixed socket type makes getaddrinfo list an address once instead of once per
                // type.
                hints.ai_socktype = SOCK_RAW;
                hints.ai_flags = addrConfig ? AI_ADDRCONFIG : 0;
                struct addrinfo* answers = nullptr;
                int eai = getaddrinfo(name.c_str(), nullptr, &hints, &answers);
                {
                    // Results and done are set before the eventfd is written, so a reader woken by
                    // the descriptor finds them complete.
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    shared->error = eai == 0 ? 0 : ErrorOf(eai);
                    for (struct addrinfo* a = answers; a; a = a->ai_next)
                    {
                        if (a->ai_family != family)
                            continue;
                        sockaddr_storage s;
                        std::memset(&s, 0, sizeof(s));
                        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
                        shared->addresses.push_back(s);
                    }
                    shared->done = true;
                }
                if (answers)
                    freeaddrinfo(answers);
                uint64_t one = 1;
                ssize_t written = write(shared->fd, &one, sizeof(one));
                (void)written;
            })
            .detach();
    }
    catch (...)
    {
        return QEL_DNS_SERVICE_ERR_NO_MEMORY;
    }
    auto* r = new (std::nothrow) LinuxRef{{&kQelDnsServiceLinuxOps}, shared, reply, context};
    if (!r)
        return QEL_DNS_SERVICE_ERR_NO_MEMORY;
    *ref = &r->base;
    return QEL_DNS_SERVICE_ERR_NO_ERROR;
}

int32_t LinuxRefSockFd(QelDnsServiceRef* base)
{
    return base ? Of(base)->shared->fd : -1;
}

int32_t LinuxProcessResult(QelDnsServiceRef* base)
{
    LinuxRef* ref = Of(base);
    uint64_t count;
    // Resets the counter, so the descriptor stops being readable. With nothing signalled it
    // returns at once, and done below decides whether there is something to deliver.
    ssize_t n = read(ref->shared->fd, &count, sizeof(count));
    (void)n;
    int32_t error;
    std::vector<sockaddr_storage> addresses;
    {
        std::lock_guard<std::mutex> lock(ref->shared->mutex);
        if (!ref->shared->done)
            return QEL_DNS_SERVICE_ERR_NO_ERROR;
        error = ref->shared->error;
        // Swapped out so that the replies run without the mutex.
        addresses.swap(ref->shared->addresses);
    }
    if (error == 0 && addresses.empty())
        error = QEL_DNS_SERVICE_ERR_NO_SUCH_RECORD;
    if (error)
    {
        ref->reply(base, 0, error, nullptr, ref->context);
        return QEL_DNS_SERVICE_ERR_NO_ERROR;
    }
    // Three addresses give the flags 3, 3 and 2: the missing MORE_COMING tells the receiver that
    // the lookup is over. The reply must not deallocate the ref, because the loop still reads it.
    for (size_t i = 0; i < addresses.size(); ++i)
        ref->reply(base,
                   QEL_DNS_SERVICE_FLAG_ADD |
                       (i + 1 < addresses.size() ? QEL_DNS_SERVICE_FLAG_MORE_COMING : 0u),
                   0, reinterpret_cast<const struct sockaddr*>(&addresses[i]), ref->context);
    return QEL_DNS_SERVICE_ERR_NO_ERROR;
}

void LinuxDeallocate(QelDnsServiceRef* base)
{
    // Does not wait for getaddrinfo: a thread still running keeps Shared alive and signals a
    // descriptor that nobody watches. No reply can follow, since replies come only from
    // LinuxProcessResult.
    delete Of(base);
}

} // namespace

const QelDnsServiceOps kQelDnsServiceLinuxOps = {
    "getaddrinfo", LinuxGetAddrInfo, LinuxRefSockFd, LinuxProcessResult, LinuxDeallocate,
};
