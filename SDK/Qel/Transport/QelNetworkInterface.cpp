// Network interface records and the reading of the system's interface list
// through the network layer.
#include "QelNetworkInterface.h"

#include <cstring>
#include <set>
#include <string>

#include "QelTransportInternal.h"
#include "Platform/Network/QelNetwork.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelNetworkInterface)

namespace
{

bool IsValid(const QelNetworkAddressEntry* entry)
{
    if (entry->family == AF_INET)
        return true;
    if (entry->family != AF_INET6)
        return false;
    // Flags that cannot be read count as valid.
    if (entry->ipv6Flags < 0)
        return true;
    return (entry->ipv6Flags &
            (QEL_NETWORK_IPV6_FLAG_TENTATIVE | QEL_NETWORK_IPV6_FLAG_DUPLICATED)) == 0;
}

// The kind from the system's device description.
QelNetworkInterfaceType KindFromDescription(const QelNetworkAddressEntry* entry)
{
    QelLogCategory category = QelTransportGetLogCategory();
    if (entry->loopbackFlag)
        return QEL_NETWORK_INTERFACE_TYPE_Loopback;
    switch (entry->descriptionKind)
    {
    case QEL_NETWORK_DESCRIPTION_UNAVAILABLE:
        return QEL_NETWORK_INTERFACE_TYPE_Unknown;
    case QEL_NETWORK_DESCRIPTION_ETHERNET:
        return QEL_NETWORK_INTERFACE_TYPE_Ethernet;
    case QEL_NETWORK_DESCRIPTION_IEEE80211:
        return QEL_NETWORK_INTERFACE_TYPE_WiFi;
    case QEL_NETWORK_DESCRIPTION_WWAN:
        return QEL_NETWORK_INTERFACE_TYPE_WirelessWan;
    case QEL_NETWORK_DESCRIPTION_NOT_FOUND:
        QEL_LOG_INFO(category, "OS X Network interface %s not found in SCNetworkInterfaceCopyAll",
                     entry->name);
        return QEL_NETWORK_INTERFACE_TYPE_Unknown;
    default:
        QEL_LOG_INFO(category, "Unhandled OS X Network interface type %s for interface %s",
                     entry->descriptionType[0] ? entry->descriptionType
                                               : "[type conversion failure]",
                     entry->name);
        return QEL_NETWORK_INTERFACE_TYPE_Unknown;
    }
}

// The kind from the interface's link-layer entry, which has the last word
// except for Ethernet framing (Wi-Fi reports it too) and unknown types.
QelNetworkInterfaceType Kind(const QelNetworkAddressEntry* entry)
{
    switch (entry->linkKind)
    {
    case QEL_NETWORK_LINK_TUNNEL:
        return QEL_NETWORK_INTERFACE_TYPE_Tunnel;
    case QEL_NETWORK_LINK_CELLULAR:
        return QEL_NETWORK_INTERFACE_TYPE_WirelessWan;
    case QEL_NETWORK_LINK_LOOPBACK:
        return QEL_NETWORK_INTERFACE_TYPE_Loopback;
    case QEL_NETWORK_LINK_OTHER:
        QEL_LOG_INFO(QelTransportGetLogCategory(),
                     "Unhandled interface addr type %d for interface %s", entry->linkType,
                     entry->name);
        return KindFromDescription(entry);
    default:
        return KindFromDescription(entry);
    }
}

bool AppendRecord(QelVector_QelNetworkInterface* interfaces, const QelNetworkAddressEntry* entry,
                  bool notUp, QelAllocator* allocator)
{
    QelString name;
    if (!QelStringConstructCStr(&name, entry->name, allocator))
        return false;
    QelNetworkInterfaceType type = Kind(entry);
    const uint8_t* hardware =
        entry->linkKind != QEL_NETWORK_LINK_NONE ? entry->hardwareAddress : nullptr;
    size_t hardwareLength = hardware ? entry->hardwareAddressLength : 0;
    QelNetworkInterface record;
    QelNetworkInterface* made;
    if (notUp)
        made = QelNetworkInterfaceConstructNotUp(&record, &name, type, hardware, hardwareLength);
    else
    {
        QelSocketAddress address;
        if (entry->family == AF_INET)
            QelSocketAddressConstructV4FromOctets(&address, entry->address, 0);
        else
            QelSocketAddressConstructV6FromOctets(&address, entry->address, 0, entry->scopeId);
        made = QelNetworkInterfaceConstructFromSocketAddress(&record, &name, true, type, &address,
                                                             hardware, hardwareLength);
    }
    QelStringDestruct(&name);
    if (!made)
        return false;
    bool added = QelVector_QelNetworkInterfacePushBack(interfaces, &record);
    QelNetworkInterfaceDestruct(&record);
    return added;
}

// Everything but the name.
void CopyValues(QelNetworkInterface* record, const QelNetworkInterface* source)
{
    record->up = source->up;
    record->type = source->type;
    record->address = source->address;
    std::memcpy(record->physicalAddress, source->physicalAddress, sizeof(record->physicalAddress));
    record->physicalAddressLength = source->physicalAddressLength;
}

} // namespace

// ---------------------------------------------------------------- records

QelNetworkInterface* QelNetworkInterfaceConstructFromSocketAddress(
    QelNetworkInterface* record, const QelString* name, bool up, QelNetworkInterfaceType type,
    const QelSocketAddress* address, const uint8_t* hardwareAddress, size_t hardwareLength)
{
    if (QelSocketAddressGetPort(address) != 0)
        return nullptr;
    if (QelIpAddressIsUnspecified(QelSocketAddressGetIpAddressConst(address)))
        return QelNetworkInterfaceConstructNotUp(record, name, type, hardwareAddress,
                                                 hardwareLength);
    if (!QelNetworkInterfaceConstructNotUp(record, name, type, hardwareAddress, hardwareLength))
        return nullptr;
    record->up = up;
    record->address = *address;
    return record;
}

QelNetworkInterface* QelNetworkInterfaceConstructNotUp(QelNetworkInterface* record,
                                                       const QelString* name,
                                                       QelNetworkInterfaceType type,
                                                       const uint8_t* hardwareAddress,
                                                       size_t hardwareLength)
{
    if (!QelStringConstructCopy(&record->name, name))
        return nullptr;
    record->up = false;
    record->type = type;
    QelSocketAddressConstructDefault(&record->address);
    std::memset(record->physicalAddress, 0, sizeof(record->physicalAddress));
    if (hardwareLength > QEL_NETWORK_INTERFACE_PHYSICAL_ADDRESS_MAX)
        hardwareLength = QEL_NETWORK_INTERFACE_PHYSICAL_ADDRESS_MAX;
    if (hardwareLength > 0)
        std::memcpy(record->physicalAddress, hardwareAddress, hardwareLength);
    record->physicalAddressLength = static_cast<uint32_t>(hardwareLength);
    return record;
}

QelNetworkInterface* QelNetworkInterfaceConstructCopy(QelNetworkInterface* record,
                                                      const QelNetworkInterface* source)
{
    if (!QelStringConstructCopy(&record->name, &source->name))
        return nullptr;
    CopyValues(record, source);
    return record;
}

QelNetworkInterface* QelNetworkInterfaceAssign(QelNetworkInterface* record,
                                               const QelNetworkInterface* source)
{
    if (record == source)
        return record;
    if (!QelStringAssign(&record->name, &source->name))
        return nullptr;
    CopyValues(record, source);
    return record;
}

void QelNetworkInterfaceDestruct(QelNetworkInterface* record)
{
    QelStringDestruct(&record->name);
}

bool QelNetworkInterfaceEqual(const QelNetworkInterface* a, const QelNetworkInterface* b)
{
    return QelStringEqual(&a->name, &b->name) && a->up == b->up && a->type == b->type &&
           QelSocketAddressEqual(&a->address, &b->address) &&
           a->physicalAddressLength == b->physicalAddressLength &&
           std::memcmp(a->physicalAddress, b->physicalAddress, a->physicalAddressLength) == 0;
}

bool QelNetworkInterfaceLess(const QelNetworkInterface*, const QelNetworkInterface*)
{
    QelDoAssert_("QEL_FALSE", __func__, __FILE__, __LINE__);
}

const QelString* QelNetworkInterfaceGetName(const QelNetworkInterface* record)
{
    return &record->name;
}

bool QelNetworkInterfaceIsUp(const QelNetworkInterface* record)
{
    return record->up;
}

bool QelNetworkInterfaceIsLoopback(const QelNetworkInterface* record)
{
    return record->type == QEL_NETWORK_INTERFACE_TYPE_Loopback;
}

bool QelNetworkInterfaceIsWirelessWan(const QelNetworkInterface* record)
{
    return record->type == QEL_NETWORK_INTERFACE_TYPE_WirelessWan;
}

QelNetworkInterfaceType QelNetworkInterfaceGetType(const QelNetworkInterface* record)
{
    return record->type;
}

const QelSocketAddress* QelNetworkInterfaceGetAddress(const QelNetworkInterface* record)
{
    return &record->address;
}

const uint8_t* QelNetworkInterfaceGetPhysicalAddress(const QelNetworkInterface* record)
{
    return record->physicalAddress;
}

uint32_t QelNetworkInterfaceGetPhysicalAddressLength(const QelNetworkInterface* record)
{
    return record->physicalAddressLength;
}

// ---------------------------------------------------------------- the system's list

bool QelNetworkInterfaceGetInterfaces(QelVector_QelNetworkInterface* interfaces,
                                      QelAllocator* allocator)
{
    QelVector_QelNetworkInterfaceClear(interfaces);
    QelVector_QelNetworkAddressEntry entries;
    QelVector_QelNetworkAddressEntryConstructDefault(&entries, allocator);
    bool ok = QelNetworkReadAddressEntries(&entries);
    if (ok)
    {
        size_t count = QelVector_QelNetworkAddressEntrySize(&entries);
        // Interfaces with at least one valid address.
        std::set<std::string> withValid;
        for (size_t i = 0; i < count; ++i)
        {
            const QelNetworkAddressEntry* entry =
                QelVector_QelNetworkAddressEntryAtConst(&entries, i);
            if (IsValid(entry))
                withValid.insert(entry->name);
        }
        // Every valid address is a record; an interface without any is
        // listed once, not up.
        std::set<std::string> listedNotUp;
        for (size_t i = 0; i < count && ok; ++i)
        {
            const QelNetworkAddressEntry* entry =
                QelVector_QelNetworkAddressEntryAtConst(&entries, i);
            if (IsValid(entry))
                ok = AppendRecord(interfaces, entry, false, allocator);
            else if (!withValid.count(entry->name) && !listedNotUp.count(entry->name))
            {
                listedNotUp.insert(entry->name);
                ok = AppendRecord(interfaces, entry, true, allocator);
            }
        }
    }
    QelVector_QelNetworkAddressEntryDestruct(&entries);
    if (!ok)
        QelVector_QelNetworkInterfaceClear(interfaces);
    return ok;
}

bool QelNetworkInterfaceInit()
{
    return QelNetworkInitialize();
}

void QelNetworkInterfaceUninit()
{
    QelNetworkUninitialize();
}
