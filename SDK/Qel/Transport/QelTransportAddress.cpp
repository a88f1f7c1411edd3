// Transport addresses: construction through the transport's address slots,
// copying with the plug-in data, the optional parts and their texts.
#include "QelTransportAddress.h"

#include <strings.h>

#include <cstring>

#include "QelNetworkInterface.h"
#include "QelTransportInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Builds, copies, changes and destroys transport addresses, and turns them and their small
// enumerations into text. An address holds optional parts, and a bit in its flags tells whether
// each part is present, so getters test the bit and clearing a plain part just drops it.
// Construction sets common defaults first and then lets the transport's table finish or refuse the
// work. Two parts own resources: the foundation string and the plug-in data, which goes back
// through the transport's free slot. The last part picks a default address from a vector and fills
// one from the network interfaces.
QEL_VECTOR_DEFINE(QelTransportAddress)

namespace
{

// The three tables are indexed by enumeration value minus one, because the values start at 1. The
// order of the texts must therefore follow the order of the constants.
const char* const kConnectionModeTexts[] = {"act", "pass", "so"};
const char* const kTypeTexts[] = {"host", "srflx", "prflx", "relay"};
const char* const kStateTexts[] = {"valid", "pending", "invalid", "duplicate"};

// Tests the presence bit of a part; the stored field alone says nothing, since clearing a part can
// leave its old value behind.
bool Has(const QelTransportAddress* address, uint16_t bit)
{
    return (address->flags & bit) != 0;
}

// Asserts that a socket address is IPv4 or IPv6 before it is stored as the main or related
// address. An address of any other family is a caller error here, not a false return.
void CheckFamily(const QelSocketAddress* socketAddress)
{
    int32_t af = socketAddress->ipAddress.family;
    QEL_ASSERT(af == QEL_IPADDRESSFAMILY_IPV4 || af == QEL_IPADDRESSFAMILY_IPV6);
}

// The index of a text in a table, compared without letter case; -1 when none.
int FindText(const char* text, const char* const* table, int count)
{
    // The whole text must match, so "HOST" finds "host" but "hosts" finds nothing. strcasecmp
    // needs a text that ends in a zero byte.
    for (int i = 0; i < count; ++i)
        if (strcasecmp(text, table[i]) == 0)
            return i;
    return -1;
}

} // namespace

// ---------------------------------------------------------------- construction

QelTransportAddress* QelTransportAddressConstructInternal_(QelTransportAddress* address,
                                                           QelTransport* transport)
{
    // Whatever was in the memory is overwritten without being released, so an address that still
    // owns a foundation or plug-in data must be destructed first.
    std::memset(address, 0, sizeof(*address));
    address->transport = transport;
    QelSocketAddressConstructDefault(&address->address);
    QelSocketAddressConstructDefault(&address->relatedAddress);
    address->state = QEL_TRANSPORT_ADDRESS_STATE_Valid;
    // The full port range, the same values that the port getters report while the port bits are
    // not set.
    address->minPort = 0;
    address->maxPort = 65535;
    address->flags = QEL_TRANSPORT_ADDRESS_DEFAULT_FLAGS;
    return address;
}

// Returns the address, or null when the transport's slot refuses. The slot receives an object that
// already has its transport and defaults, so it can use the ordinary setters on it.
QelTransportAddress* QelTransportAddressConstructDefault(QelTransportAddress* address,
                                                         QelTransport* transport)
{
    QelTransportAddressConstructInternal_(address, transport);
    QelTransportConstructDefaultAddressFn slot = transport->plugIn->constructDefaultAddress;
    if (slot && !slot(transport, address))
    {
        // The slot may have set a foundation or plug-in data before it failed; destructing
        // releases them, so the caller has nothing to clean up after null.
        QelTransportAddressDestruct(address);
        return nullptr;
    }
    return address;
}

QelTransportAddress*
QelTransportAddressConstructFromSocketAddress(QelTransportAddress* address, QelTransport* transport,
                                              const QelSocketAddress* socketAddress)
{
    QelTransportAddressConstructInternal_(address, transport);
    QelTransportConstructAddressFromSocketAddressFn slot =
        transport->plugIn->constructAddressFromSocketAddress;
    if (!slot)
    {
        // Without a slot the socket address is copied as it is, which includes the family
        // assertion of the setter.
        QelTransportAddressSetAddress(address, socketAddress);
        return address;
    }
    if (!slot(transport, address, socketAddress))
    {
        QelTransportAddressDestruct(address);
        return nullptr;
    }
    return address;
}

// A slot takes over completely, even for an empty text. Without one, the text is parsed as a
// socket address, and null is returned when that fails.
QelTransportAddress* QelTransportAddressConstructFromString(QelTransportAddress* address,
                                                            QelTransport* transport,
                                                            const char* text, size_t length)
{
    QelTransportAddressConstructInternal_(address, transport);
    QelTransportConstructAddressFromStringFn slot = transport->plugIn->constructAddressFromString;
    if (slot)
    {
        if (!slot(transport, address, text, length))
        {
            QelTransportAddressDestruct(address);
            return nullptr;
        }
        return address;
    }
    // An empty text is not an error here: the result keeps just the defaults and never reaches the
    // parser.
    if (length == 0)
        return address;
    QelSocketAddress socketAddress;
    if (!QelSocketAddressConstructCStrLen(&socketAddress, text, length))
    {
        QelTransportAddressDestruct(address);
        return nullptr;
    }
    QelTransportAddressSetAddress(address, &socketAddress);
    return address;
}

// Makes a copy that owns its own foundation and belongs to the source's transport. It treats the
// target as raw memory; use the assign function for an address that is already constructed.
QelTransportAddress* QelTransportAddressConstructCopy(QelTransportAddress* address,
                                                      const QelTransportAddress* source)
{
    QelTransportAddressConstructInternal_(address, source->transport);
    // All bits are taken over before the parts are copied, so until the end a bit may announce a
    // part that is not there yet. Each failure path below has to allow for that.
    address->flags = source->flags;
    if (Has(source, QEL_TRANSPORT_ADDRESS_HAS_ADDRESS))
        address->address = source->address;
    if (Has(source, QEL_TRANSPORT_ADDRESS_HAS_CONNECTION_MODE))
        address->connectionMode = source->connectionMode;
    if (Has(source, QEL_TRANSPORT_ADDRESS_HAS_FOUNDATION) &&
        !QelStringConstructCopy(&address->foundation, &source->foundation))
    {
        // The foundation bit is already set but the string was not built. Zeroing the flags keeps
        // a later destruct from releasing it, and nothing else is owned at this point.
        address->flags = 0;
        return nullptr;
    }
    if (Has(source, QEL_TRANSPORT_ADDRESS_HAS_RELATED_ADDRESS))
        address->relatedAddress = source->relatedAddress;
    if (Has(source, QEL_TRANSPORT_ADDRESS_HAS_PRIORITY))
        address->priority = source->priority;
    if (Has(source, QEL_TRANSPORT_ADDRESS_HAS_TYPE))
        address->type = source->type;
    if (Has(source, QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA))
    {
        // The slot sets the copy with QelTransportAddressSetPlugInData.
        address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA);
        // The source's pointer is never shared, as both addresses would then free it. With an
        // empty slot the copy simply ends up without plug-in data.
        address->plugInData = nullptr;
        QelTransportCopyAddressPlugInDataFn slot = source->transport->plugIn->copyAddressPlugInData;
        if (slot && !slot(source->transport, address, source, source->plugInData))
        {
            // The slot may have stored data before it failed, so that is given back first, then
            // the copied foundation, and the flags are zeroed last because both steps depend on
            // them.
            QelTransportAddressClearPlugInData(address);
            if (Has(address, QEL_TRANSPORT_ADDRESS_HAS_FOUNDATION))
                QelStringDestruct(&address->foundation);
            address->flags = 0;
            return nullptr;
        }
    }
    // The port bits came over with the flags, so the plain values can be copied whether or not
    // they were set.
    address->minPort = source->minPort;
    address->maxPort = source->maxPort;
    address->state = source->state;
    return address;
}

// Destroys the old value before copying, so on failure the address returns null and has lost its
// former parts; it does not keep the old value.
QelTransportAddress* QelTransportAddressAssign(QelTransportAddress* address,
                                               const QelTransportAddress* source)
{
    // Without this check, destructing the target would also empty the source before it could be
    // copied.
    if (address == source)
        return address;
    QelTransportAddressDestruct(address);
    return QelTransportAddressConstructCopy(address, source);
}

// Can be repeated without harm, because the second call finds no bits set. The transport must
// still exist while plug-in data is held, since its table is needed to free it.
void QelTransportAddressDestruct(QelTransportAddress* address)
{
    QelTransportAddressClearPlugInData(address);
    QelTransportAddressClearFoundation(address);
    address->flags = 0;
}

bool QelTransportAddressEqual(const QelTransportAddress*, const QelTransportAddress*)
{
    // Addresses have no equality; a call is a programming error and ends in an unconditional
    // assertion. No value is returned after it, so the assertion must not return.
    QelDoAssert_("QEL_FALSE", __func__, __FILE__, __LINE__);
}

bool QelTransportAddressLess(const QelTransportAddress*, const QelTransportAddress*)
{
    QelDoAssert_("QEL_FALSE", __func__, __FILE__, __LINE__);
}

// ---------------------------------------------------------------- accessors

QelTransport* QelTransportAddressGetTransport(const QelTransportAddress* address)
{
    return address->transport;
}

const QelSocketAddress* QelTransportAddressGetAddress(const QelTransportAddress* address)
{
    // Points into the address itself, so the result lasts no longer than the address and shows
    // later changes. Null means the part is absent.
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_ADDRESS) ? &address->address : nullptr;
}

bool QelTransportAddressSetAddress(QelTransportAddress* address,
                                   const QelSocketAddress* socketAddress)
{
    CheckFamily(socketAddress);
    address->address = *socketAddress;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_ADDRESS;
    return true;
}

void QelTransportAddressClearAddress(QelTransportAddress* address)
{
    address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_HAS_ADDRESS);
}

const QelTransportAddressConnectionMode*
QelTransportAddressGetConnectionMode(const QelTransportAddress* address)
{
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_CONNECTION_MODE) ? &address->connectionMode
                                                                   : nullptr;
}

bool QelTransportAddressSetConnectionMode(QelTransportAddress* address,
                                          QelTransportAddressConnectionMode mode)
{
    address->connectionMode = mode;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_CONNECTION_MODE;
    return true;
}

void QelTransportAddressClearConnectionMode(QelTransportAddress* address)
{
    address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_HAS_CONNECTION_MODE);
}

const QelString* QelTransportAddressGetFoundation(const QelTransportAddress* address)
{
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_FOUNDATION) ? &address->foundation : nullptr;
}

// Stores a copy of the text using the given allocator. When the present foundation uses the same
// allocator its string is reused; otherwise a new string replaces it.
bool QelTransportAddressSetFoundation(QelTransportAddress* address, const char* text,
                                      QelAllocator* allocator)
{
    if (Has(address, QEL_TRANSPORT_ADDRESS_HAS_FOUNDATION) &&
        address->foundation.allocator == allocator)
        return QelStringAssignCStr(&address->foundation, text) != nullptr;
    // The replacement is built before the old string is released, so when building fails the old
    // foundation stays in place.
    QelString replacement;
    if (!QelStringConstructCStr(&replacement, text, allocator))
        return false;
    QelTransportAddressClearFoundation(address);
    // The plain assignment hands the string's storage over to the address; the local must not be
    // destructed afterwards.
    address->foundation = replacement;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_FOUNDATION;
    return true;
}

void QelTransportAddressClearFoundation(QelTransportAddress* address)
{
    if (!Has(address, QEL_TRANSPORT_ADDRESS_HAS_FOUNDATION))
        return;
    QelStringDestruct(&address->foundation);
    address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_HAS_FOUNDATION);
}

const QelTransportAddressType* QelTransportAddressGetType(const QelTransportAddress* address)
{
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_TYPE) ? &address->type : nullptr;
}

bool QelTransportAddressSetType(QelTransportAddress* address, QelTransportAddressType type)
{
    address->type = type;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_TYPE;
    return true;
}

void QelTransportAddressClearType(QelTransportAddress* address)
{
    address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_HAS_TYPE);
}

const uint32_t* QelTransportAddressGetPriority(const QelTransportAddress* address)
{
    // Returning a pointer lets callers tell a priority of 0 from no priority at all.
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_PRIORITY) ? &address->priority : nullptr;
}

bool QelTransportAddressSetPriority(QelTransportAddress* address, uint32_t priority)
{
    address->priority = priority;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_PRIORITY;
    return true;
}

void QelTransportAddressClearPriority(QelTransportAddress* address)
{
    address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_HAS_PRIORITY);
}

const QelSocketAddress* QelTransportAddressGetRelatedAddress(const QelTransportAddress* address)
{
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_RELATED_ADDRESS) ? &address->relatedAddress
                                                                   : nullptr;
}

bool QelTransportAddressSetRelatedAddress(QelTransportAddress* address,
                                          const QelSocketAddress* relatedAddress)
{
    CheckFamily(relatedAddress);
    address->relatedAddress = *relatedAddress;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_RELATED_ADDRESS;
    return true;
}

void QelTransportAddressClearRelatedAddress(QelTransportAddress* address)
{
    address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_HAS_RELATED_ADDRESS);
}

void* QelTransportAddressGetPlugInData(const QelTransportAddress* address)
{
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA) ? address->plugInData : nullptr;
}

// Takes the pointer over and later gives it to the transport's free slot. Data already held is
// freed first, so the new pointer must not be the one currently stored.
bool QelTransportAddressSetPlugInData(QelTransportAddress* address, void* plugInData)
{
    QelTransportAddressClearPlugInData(address);
    address->plugInData = plugInData;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA;
    return true;
}

void QelTransportAddressClearPlugInData(QelTransportAddress* address)
{
    if (!Has(address, QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA))
        return;
    QelTransportFreeAddressPlugInDataFn slot = address->transport->plugIn->freeAddressPlugInData;
    void* data = address->plugInData;
    // The data is detached before the slot runs, so a slot that looks at the address or clears it
    // again finds nothing and cannot free the data twice.
    address->plugInData = nullptr;
    address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA);
    if (slot)
        slot(address->transport, address, data);
}

QelTransportAddressState QelTransportAddressGetState(const QelTransportAddress* address)
{
    return address->state;
}

bool QelTransportAddressSetState(QelTransportAddress* address, QelTransportAddressState state)
{
    address->state = state;
    return true;
}

bool QelTransportAddressGetDefault(const QelTransportAddress* address)
{
    return Has(address, QEL_TRANSPORT_ADDRESS_IS_DEFAULT);
}

bool QelTransportAddressSetDefault(QelTransportAddress* address, bool isDefault)
{
    if (isDefault)
        address->flags |= QEL_TRANSPORT_ADDRESS_IS_DEFAULT;
    else
        address->flags &= static_cast<uint16_t>(~QEL_TRANSPORT_ADDRESS_IS_DEFAULT);
    return true;
}

uint16_t QelTransportAddressGetMinPort(const QelTransportAddress* address)
{
    // Without the bit the bound is open: 0 here, and 65535 for the maximum port. The setters do
    // not compare the two bounds with each other.
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_MIN_PORT) ? address->minPort : 0;
}

bool QelTransportAddressSetMinPort(QelTransportAddress* address, uint16_t port)
{
    address->minPort = port;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_MIN_PORT;
    return true;
}

uint16_t QelTransportAddressGetMaxPort(const QelTransportAddress* address)
{
    return Has(address, QEL_TRANSPORT_ADDRESS_HAS_MAX_PORT) ? address->maxPort : 65535;
}

bool QelTransportAddressSetMaxPort(QelTransportAddress* address, uint16_t port)
{
    address->maxPort = port;
    address->flags |= QEL_TRANSPORT_ADDRESS_HAS_MAX_PORT;
    return true;
}

// ---------------------------------------------------------------- text forms

size_t QelTransportAddressGetAddressAsStr(const QelTransportAddress* address, char* buffer,
                                          size_t size)
{
    // The slot comes first, even when no socket address is set, because a transport may build its
    // text from other parts.
    QelTransportGetAddressAsStringFn slot = address->transport->plugIn->getAddressAsString;
    if (slot)
        return slot(address->transport, address, buffer, size);
    if (Has(address, QEL_TRANSPORT_ADDRESS_HAS_ADDRESS))
        return QelSocketAddressAsStr(&address->address, buffer, size);
    // With nothing to print the result is an empty text of length 0; a buffer of size 0 is left
    // untouched.
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

const char* QelTransportAddressConnectionModeGetString(QelTransportAddressConnectionMode mode)
{
    QEL_ASSERT(mode >= QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active &&
               mode <= QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen);
    // Values run from 1 to 3, so mode 2 reads entry 1, "pass". The assertion guards the index.
    return kConnectionModeTexts[mode - 1];
}

bool QelTransportAddressConnectionModeParseString(const char* text,
                                                  QelTransportAddressConnectionMode* mode)
{
    // The reverse of the lookup above: "PASS" is found at index 1 and gives mode 2. On an unknown
    // text the output is left unchanged.
    int i = FindText(text, kConnectionModeTexts, 3);
    if (i < 0)
        return false;
    *mode = i + 1;
    return true;
}

const char* QelTransportAddressTypeGetString(QelTransportAddressType type)
{
    QEL_ASSERT(type >= QEL_TRANSPORT_ADDRESS_TYPE_Host &&
               type <= QEL_TRANSPORT_ADDRESS_TYPE_Relayed);
    return kTypeTexts[type - 1];
}

bool QelTransportAddressTypeParseString(const char* text, QelTransportAddressType* type)
{
    // The index plus one is the type, so "relay" at index 3 gives 4. An unknown text returns false
    // and leaves the output alone.
    int i = FindText(text, kTypeTexts, 4);
    if (i < 0)
        return false;
    *type = i + 1;
    return true;
}

const char* QelTransportAddressStateGetString(QelTransportAddressState state)
{
    QEL_ASSERT(state >= QEL_TRANSPORT_ADDRESS_STATE_Valid &&
               state <= QEL_TRANSPORT_ADDRESS_STATE_Duplicate);
    return kStateTexts[state - 1];
}

// ---------------------------------------------------------------- vectors

QelTransportAddress* QelTransportAddressVectorGetDefaultAddress(QelVector_QelTransportAddress* v)
{
    size_t size = QelVector_QelTransportAddressSize(v);
    if (size == 0)
        return nullptr;
    // With a single element the loop is skipped, as that element is the answer whether marked or
    // not.
    for (size_t i = 0; size > 1 && i < size; ++i)
    {
        QelTransportAddress* address = QelVector_QelTransportAddressAt(v, i);
        if (QelTransportAddressGetDefault(address))
            return address;
    }
    return QelVector_QelTransportAddressAt(v, 0);
}

// Appends one address for each interface that is up and not loopback. Finding none still counts as
// success. Any failure clears the whole vector, including entries that were there before the call.
bool QelTransportAddressBuildVectorFromNetworkInterfaces(
    QelVector_QelTransportAddress* vector, const QelVector_QelNetworkInterface* interfaces,
    QelTransport* transport)
{
    QelLogCategory category = QelTransportGetLogCategory();
    size_t count = QelVector_QelNetworkInterfaceSize(interfaces);
    // Reserves room for every interface, including those skipped later: 2 existing entries and 5
    // interfaces reserve 7, though only 3 may be added.
    if (!QelVector_QelTransportAddressReserve(vector,
                                              QelVector_QelTransportAddressSize(vector) + count))
    {
        QelVector_QelTransportAddressClear(vector);
        return false;
    }
    for (size_t i = 0; i < count; ++i)
    {
        const QelNetworkInterface* record = QelVector_QelNetworkInterfaceAtConst(interfaces, i);
        if (!QelNetworkInterfaceIsUp(record) || QelNetworkInterfaceIsLoopback(record))
            continue;
        const char* name = QelStringGetCStr(QelNetworkInterfaceGetName(record));
        QelTransportAddress address;
        if (!QelTransportAddressConstructFromSocketAddress(&address, transport,
                                                           QelNetworkInterfaceGetAddress(record)))
        {
            QEL_LOG_ERROR(category, "Could not construct transport address for interface %lu (%s)",
                          static_cast<unsigned long>(i), name);
            QelVector_QelTransportAddressClear(vector);
            return false;
        }
        bool added = QelVector_QelTransportAddressPushBack(vector, &address);
        // The local address is destructed whether or not the push succeeded, so the vector has to
        // hold a copy of its own.
        QelTransportAddressDestruct(&address);
        if (!added)
        {
            QEL_LOG_ERROR(category,
                          "Could not add transport address for interface %lu (%s) to vector",
                          static_cast<unsigned long>(i), name);
            QelVector_QelTransportAddressClear(vector);
            return false;
        }
    }
    return true;
}
