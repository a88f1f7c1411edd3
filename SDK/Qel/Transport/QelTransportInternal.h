#pragma once
// What the transport library's own files share.
#include <cstddef>
#include <cstdint>

#include <cstring>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"

struct QelSocketEngine;

struct QelTransport;
struct QelTransportAddress;
struct QelSocketAddress;

// The log categories "QelTransport", "QelSocketEngine" and
// "QelTransportManager" (invalid until the library initialised them, which
// silences logging).
QelLogCategory QelTransportGetLogCategory();
QelLogCategory QelTransportGetSocketEngineLogCategory();
QelLogCategory QelTransportGetManagerLogCategory();

// ---------------------------------------------------------------- TCP and UDP
// A concrete transport object from its generic object, its first member.
template <class Concrete, class Generic> inline Concrete* QelTransportConcrete_(Generic* generic)
{
    return reinterpret_cast<Concrete*>(generic);
}

// Load statistics of an engine halve once per whole 5 s since the last
// decay: the counts shift right by the number of periods (to 0 at 32 for
// packets and 64 for bytes) and lastDecay moves by whole periods.
void QelTransportDecayCounts_(uint32_t* packets, uint64_t* bytes, QelTime* lastDecay, QelTime now);

// The engine records of a TCP or UDP transport (each with the fields
// engine, packets, bytes and lastDecay): allocated zeroed, with their
// engines and decay starting now; NULL when the allocator fails.
template <class Record>
Record* QelTransportEnginesConstruct_(QelAllocator* allocator, QelSocketEngine** engines,
                                      size_t count)
{
    auto* records = static_cast<Record*>(QelAllocatorAllocate(allocator, count * sizeof(Record)));
    if (!records)
        return nullptr;
    std::memset(static_cast<void*>(records), 0, count * sizeof(Record));
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    for (size_t i = 0; i < count; ++i)
    {
        records[i].engine = engines[i];
        records[i].lastDecay = now;
    }
    return records;
}

template <class Record>
void QelTransportEnginesDestruct_(QelAllocator* allocator, Record* records, size_t count)
{
    QelAllocatorDeallocate(allocator, records, count * sizeof(Record));
}

// The least-loaded engine: with several, each record is decayed and logged
// (log(index, record)) and the first for which no later one is better
// (better(candidate, best)) wins.
template <class Record, class Log, class Better>
Record* QelTransportPickEngine_(Record* records, size_t count, QelMutex* mutex, Log log,
                                Better better, const char* selectedFormat)
{
    if (count == 1)
        return &records[0];
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    QelMutexLocker lock(mutex);
    size_t best = 0;
    for (size_t i = 0; i < count; ++i)
    {
        Record* r = &records[i];
        QelTransportDecayCounts_(&r->packets, &r->bytes, &r->lastDecay, now);
        log(i, r);
        if (better(r, &records[best]))
            best = i;
    }
    QEL_LOG_DEBUG(QelTransportGetLogCategory(), selectedFormat, static_cast<int>(best));
    return &records[best];
}

// A random port in minPort..maxPort from two random bytes, with 1 in place
// of a minimum of 0; false (logged) when the random source fails.
bool QelTransportRandomPort_(uint16_t minPort, uint16_t maxPort, uint16_t* port);

// The port tried after port: the next one, the minimum after the maximum.
inline uint16_t QelTransportNextPort_(uint16_t port, uint16_t minPort, uint16_t maxPort)
{
    return port >= maxPort ? minPort : static_cast<uint16_t>(port + 1);
}

// The address slots the TCP and UDP transports share: the full port range,
// the socket address copied or resolved (the text must be NUL-terminated).
bool QelTransportIpConstructDefaultAddress_(QelTransport* transport, QelTransportAddress* address);
bool QelTransportIpConstructAddressFromSocketAddress_(QelTransport* transport,
                                                      QelTransportAddress* address,
                                                      const QelSocketAddress* socketAddress);
bool QelTransportIpConstructAddressFromString_(QelTransport* transport,
                                               QelTransportAddress* address, const char* text,
                                               size_t length);
