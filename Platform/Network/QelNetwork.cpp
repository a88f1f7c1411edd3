// The network layer's back-end selection and the address-entry element.
#include "QelNetwork.h"

#include <atomic>
#include <cstring>

#include "QelNetworkTesting.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelNetworkAddressEntry)

namespace
{

// Starts on the Linux table, so QelNetworkGetOps has a valid result even before initialisation.
std::atomic<const QelNetworkOps*> g_ops{&kQelNetworkLinuxOps};
// Only a request: it reaches g_ops when Selected() is next stored there.
std::atomic<bool> g_useVirtual{false};
int g_initCount = 0;

const QelNetworkOps* Selected()
{
    return g_useVirtual.load() ? &kQelNetworkVirtualOps : &kQelNetworkLinuxOps;
}

} // namespace

QelNetworkAddressEntry* QelNetworkAddressEntryConstruct(QelNetworkAddressEntry* entry)
{
    std::memset(entry, 0, sizeof(*entry));
    // Zero would mean that the flags were read and none is set.
    entry->ipv6Flags = -1;
    return entry;
}

QelNetworkAddressEntry* QelNetworkAddressEntryConstructCopy(QelNetworkAddressEntry* entry,
                                                            const QelNetworkAddressEntry* source)
{
    std::memcpy(entry, source, sizeof(*entry));
    return entry;
}

QelNetworkAddressEntry* QelNetworkAddressEntryAssign(QelNetworkAddressEntry* entry,
                                                     const QelNetworkAddressEntry* source)
{
    // Unlike the copy constructor, assignment may get the same entry on both sides, which memmove
    // permits.
    std::memmove(entry, source, sizeof(*entry));
    return entry;
}

void QelNetworkAddressEntryDestruct(QelNetworkAddressEntry*) {}

bool QelNetworkAddressEntryEqual(const QelNetworkAddressEntry* a, const QelNetworkAddressEntry* b)
{
    // Compares field by field because padding and bytes after a string's end may differ between
    // equal entries. The length test comes before the hardware address, so one length serves both
    // sides; it must not exceed the array size.
    return std::strcmp(a->name, b->name) == 0 && a->loopbackFlag == b->loopbackFlag &&
           a->family == b->family && std::memcmp(a->address, b->address, 16) == 0 &&
           a->scopeId == b->scopeId && a->ipv6Flags == b->ipv6Flags && a->linkKind == b->linkKind &&
           a->linkType == b->linkType && a->hardwareAddressLength == b->hardwareAddressLength &&
           std::memcmp(a->hardwareAddress, b->hardwareAddress, a->hardwareAddressLength) == 0 &&
           a->descriptionKind == b->descriptionKind &&
           std::strcmp(a->descriptionType, b->descriptionType) == 0;
}

bool QelNetworkInitialize()
{
    if (g_initCount++ == 0)
        g_ops.store(Selected());
    return true;
}

void QelNetworkUninitialize()
{
    // Extra calls leave the count at zero. g_ops keeps its last table until the next first
    // initialisation.
    if (g_initCount > 0)
        --g_initCount;
}

const QelNetworkOps* QelNetworkGetOps()
{
    return g_ops.load();
}

bool QelNetworkReadAddressEntries(QelVector_QelNetworkAddressEntry* entries)
{
    return QelNetworkGetOps()->readAddressEntries(entries);
}

void QelNetworkUseVirtualBackEndForTesting(bool useVirtual)
{
    g_useVirtual.store(useVirtual);
    // A running layer switches at once; otherwise the choice waits for QelNetworkInitialize.
    if (g_initCount > 0)
        g_ops.store(Selected());
}
