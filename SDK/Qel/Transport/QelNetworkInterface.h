#pragma once
// The host's network interfaces, one record per interface address, and the
// interface manager that watches them.
//
// QelNetworkInterfaceGetInterfaces reads the system's list: every valid
// address (IPv4, or IPv6 that is neither tentative nor a failed duplicate)
// gives an "up" record; an interface without any valid address is listed
// once as a "not up" record, so every interface appears at least once.
//
// The manager: one process-wide thread, "Network Interface Manager", rescans
// the list every second while any client is started and calls each client's
// callback when the list changed in a way that client cares about. Clients
// can ignore changes of records without a usable address (trivial changes)
// and can have changes that only concern IPv6 link-local addresses delayed
// by one scan, because those appear before the routable ones when an
// interface comes up.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/QelSocketAddress.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelSharedPtr.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

typedef int32_t QelNetworkInterfaceType;
#define QEL_NETWORK_INTERFACE_TYPE_Unknown 0
#define QEL_NETWORK_INTERFACE_TYPE_Ethernet 1
#define QEL_NETWORK_INTERFACE_TYPE_WiFi 2
#define QEL_NETWORK_INTERFACE_TYPE_WirelessWan 3
#define QEL_NETWORK_INTERFACE_TYPE_Loopback 4
#define QEL_NETWORK_INTERFACE_TYPE_Tunnel 5

#define QEL_NETWORK_INTERFACE_PHYSICAL_ADDRESS_MAX 8

struct QelNetworkInterface
{
    QelString name;
    bool up; // the record carries a usable IP address
    QelNetworkInterfaceType type;
    QelSocketAddress address; // port 0; IPv4 0.0.0.0 when not up
    uint8_t physicalAddress[QEL_NETWORK_INTERFACE_PHYSICAL_ADDRESS_MAX];
    uint32_t physicalAddressLength;
};

// An unspecified IP address gives a not-up record; a non-zero port is
// refused (NULL); the hardware address is cut to 8 bytes.
QelNetworkInterface* QelNetworkInterfaceConstructFromSocketAddress(
    QelNetworkInterface* record, const QelString* name, bool up, QelNetworkInterfaceType type,
    const QelSocketAddress* address, const uint8_t* hardwareAddress, size_t hardwareLength);
// Address IPv4 0.0.0.0, not up.
QelNetworkInterface* QelNetworkInterfaceConstructNotUp(QelNetworkInterface* record,
                                                       const QelString* name,
                                                       QelNetworkInterfaceType type,
                                                       const uint8_t* hardwareAddress,
                                                       size_t hardwareLength);
QelNetworkInterface* QelNetworkInterfaceConstructCopy(QelNetworkInterface* record,
                                                      const QelNetworkInterface* source);
QelNetworkInterface* QelNetworkInterfaceAssign(QelNetworkInterface* record,
                                               const QelNetworkInterface* source);
void QelNetworkInterfaceDestruct(QelNetworkInterface* record);
// Name, up flag, type, port, family, address bytes and hardware address (the
// scope id does not count).
bool QelNetworkInterfaceEqual(const QelNetworkInterface* a, const QelNetworkInterface* b);
// Records have no order: calling this stops the process.
bool QelNetworkInterfaceLess(const QelNetworkInterface* a, const QelNetworkInterface* b);

const QelString* QelNetworkInterfaceGetName(const QelNetworkInterface* record);
bool QelNetworkInterfaceIsUp(const QelNetworkInterface* record);
bool QelNetworkInterfaceIsLoopback(const QelNetworkInterface* record);
bool QelNetworkInterfaceIsWirelessWan(const QelNetworkInterface* record);
QelNetworkInterfaceType QelNetworkInterfaceGetType(const QelNetworkInterface* record);
const QelSocketAddress* QelNetworkInterfaceGetAddress(const QelNetworkInterface* record);
const uint8_t* QelNetworkInterfaceGetPhysicalAddress(const QelNetworkInterface* record);
uint32_t QelNetworkInterfaceGetPhysicalAddressLength(const QelNetworkInterface* record);

QEL_VECTOR_DECLARE(QelNetworkInterface)

// Replaces the vector's contents with the current records; on failure the
// vector is left empty.
bool QelNetworkInterfaceGetInterfaces(QelVector_QelNetworkInterface* interfaces,
                                      QelAllocator* allocator);

// Entry of the transport library's init table (brings up the platform layer).
bool QelNetworkInterfaceInit();
void QelNetworkInterfaceUninit();

// ---------------------------------------------------------------- manager clients
struct QelNetworkInterfaceManager;
struct QelNetworkInterfaceManagerInternal;

// Called on the manager thread, without the manager's lock, one client at a
// time; the client may call its own Stop, Destruct or
// GetNetworkInterfaces from inside. The result is not used.
typedef bool (*QelNetworkInterfaceManagerCallback)(QelNetworkInterfaceManager* client,
                                                   const QelVector_QelNetworkInterface* interfaces,
                                                   void* userData);

// Plain pointer element for the manager's client list.
typedef QelNetworkInterfaceManager* QelNetworkInterfaceManagerPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelNetworkInterfaceManagerPtr)
QEL_LIST_DECLARE(QelNetworkInterfaceManagerPtr)
// The internal manager is shared by its clients and watched by one
// process-wide weak reference.
QEL_SHARED_PTR_DECLARE(QelNetworkInterfaceManagerInternal)

// The client handle. Use it only through the functions below.
struct QelNetworkInterfaceManager
{
    QelNetworkInterfaceManagerCallback callback; // NULL while stopped
    void* userData;
    QelSharedPtr_QelNetworkInterfaceManagerInternal manager;
    QelList_QelNetworkInterfaceManagerPtrIterator entry; // in the manager's client list
    bool firstNotification;
    bool suppressTrivialChanges;  // default true
    bool delayLinkLocalAddresses; // default true
    int64_t rescanPeriod;         // 1 s
};

// Joins the current manager or creates one; the client is stopped.
QelNetworkInterfaceManager* QelNetworkInterfaceManagerConstruct(QelNetworkInterfaceManager* client,
                                                                QelAllocator* allocator);
// The first Start after construction produces one callback with the
// current list, even when nothing changes. False when the manager thread
// cannot be started.
bool QelNetworkInterfaceManagerStart(QelNetworkInterfaceManager* client,
                                     QelNetworkInterfaceManagerCallback callback, void* userData);
// From another thread, waits while the client's callback runs.
void QelNetworkInterfaceManagerStop(QelNetworkInterfaceManager* client);
void QelNetworkInterfaceManagerDestruct(QelNetworkInterfaceManager* client);
// A copy of the manager's current list; false when the client is not
// started or the copy fails.
bool QelNetworkInterfaceManagerGetNetworkInterfaces(QelNetworkInterfaceManager* client,
                                                    QelVector_QelNetworkInterface* interfaces);
// Wakes the manager thread for an immediate scan; false when not started.
bool QelNetworkInterfaceManagerRescan(QelNetworkInterfaceManager* client);
bool QelNetworkInterfaceManagerGetSuppressTrivialChanges(QelNetworkInterfaceManager* client);
bool QelNetworkInterfaceManagerSetSuppressTrivialChanges(QelNetworkInterfaceManager* client,
                                                         bool suppress);
bool QelNetworkInterfaceManagerGetDelayLinkLocalAddresses(QelNetworkInterfaceManager* client);
bool QelNetworkInterfaceManagerSetDelayLinkLocalAddresses(QelNetworkInterfaceManager* client,
                                                          bool delay);

// Entry of the transport library's init table: the process-wide lock and
// references; uninitialising releases a parked manager.
bool QelNetworkInterfaceManagerInitialize();
void QelNetworkInterfaceManagerUninitialize();
