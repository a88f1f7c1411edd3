#pragma once
// QelTransportAddress: an address "on" a given transport. Besides the plain
// socket address it can carry what an ICE candidate or a negotiated media
// address needs (connection mode, foundation, candidate type, priority,
// related address, state) and opaque data a layered transport attaches (TLS
// settings, relay data). Every part is optional and marked present by a flag
// bit. The port range tells the transports which ports a socket opened on
// the address may bind.
//
// Ownership: the foundation belongs to the address; the plug-in data belongs
// to the address too but is copied and freed only through the transport's
// CopyAddressPlugInData and FreeAddressPlugInData slots.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Transport/QelSocketAddress.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

// Connection mode of TCP candidates.
typedef int32_t QelTransportAddressConnectionMode;
#define QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active 1           // "act"
#define QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive 2          // "pass"
#define QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen 3 // "so"

// ICE candidate type.
typedef int32_t QelTransportAddressType;
#define QEL_TRANSPORT_ADDRESS_TYPE_Host 1            // "host"
#define QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive 2 // "srflx"
#define QEL_TRANSPORT_ADDRESS_TYPE_PeerReflexive 3   // "prflx"
#define QEL_TRANSPORT_ADDRESS_TYPE_Relayed 4         // "relay"

typedef int32_t QelTransportAddressState;
#define QEL_TRANSPORT_ADDRESS_STATE_BadState 0  // no text
#define QEL_TRANSPORT_ADDRESS_STATE_Valid 1     // "valid", the state of a new address
#define QEL_TRANSPORT_ADDRESS_STATE_Pending 2   // "pending"
#define QEL_TRANSPORT_ADDRESS_STATE_Invalid 3   // "invalid"
#define QEL_TRANSPORT_ADDRESS_STATE_Duplicate 4 // "duplicate"

// Bits of the flags word: which parts are present, and the default mark.
#define QEL_TRANSPORT_ADDRESS_HAS_ADDRESS 0x0001
#define QEL_TRANSPORT_ADDRESS_HAS_CONNECTION_MODE 0x0002
#define QEL_TRANSPORT_ADDRESS_HAS_FOUNDATION 0x0004
#define QEL_TRANSPORT_ADDRESS_HAS_PRIORITY 0x0008
#define QEL_TRANSPORT_ADDRESS_HAS_TYPE 0x0010
#define QEL_TRANSPORT_ADDRESS_HAS_RELATED_ADDRESS 0x0020
#define QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA 0x0040
#define QEL_TRANSPORT_ADDRESS_HAS_MIN_PORT 0x0080
#define QEL_TRANSPORT_ADDRESS_HAS_MAX_PORT 0x0100
#define QEL_TRANSPORT_ADDRESS_IS_DEFAULT 0x0200
// A new address: both ports present (0..65535), nothing else.
#define QEL_TRANSPORT_ADDRESS_DEFAULT_FLAGS 0x0180

struct QelTransportAddress
{
    QelTransport* transport;
    QelSocketAddress address;
    QelTransportAddressConnectionMode connectionMode;
    QelString foundation; // constructed only while present
    uint32_t priority;
    QelTransportAddressType type;
    QelSocketAddress relatedAddress;
    void* plugInData;
    QelTransportAddressState state;
    uint16_t minPort;
    uint16_t maxPort;
    uint16_t flags;
};

// ---------------------------------------------------------------- construction
// Each stores the transport and the defaults first; a failing slot destroys
// the address and yields NULL.
QelTransportAddress* QelTransportAddressConstructDefault(QelTransportAddress* address,
                                                         QelTransport* transport);
QelTransportAddress*
QelTransportAddressConstructFromSocketAddress(QelTransportAddress* address, QelTransport* transport,
                                              const QelSocketAddress* socketAddress);
// Without a transport slot: an empty text gives an address without socket
// address; any other text must be one socket address as a whole.
QelTransportAddress* QelTransportAddressConstructFromString(QelTransportAddress* address,
                                                            QelTransport* transport,
                                                            const char* text, size_t length);
QelTransportAddress* QelTransportAddressConstructCopy(QelTransportAddress* address,
                                                      const QelTransportAddress* source);
// The transport and the defaults only (for the transports' own slots).
QelTransportAddress* QelTransportAddressConstructInternal_(QelTransportAddress* address,
                                                           QelTransport* transport);
QelTransportAddress* QelTransportAddressAssign(QelTransportAddress* address,
                                               const QelTransportAddress* source);
void QelTransportAddressDestruct(QelTransportAddress* address);
// Transport addresses have neither equality nor order; these exist for
// container instances and stop the process when called.
bool QelTransportAddressEqual(const QelTransportAddress* a, const QelTransportAddress* b);
bool QelTransportAddressLess(const QelTransportAddress* a, const QelTransportAddress* b);

// ---------------------------------------------------------------- accessors
// Getters return a pointer to the part, or NULL when it is absent; setters
// return true unless stated otherwise. Socket and related addresses must be
// IPv4 or IPv6 (anything else stops the process).
QelTransport* QelTransportAddressGetTransport(const QelTransportAddress* address);

const QelSocketAddress* QelTransportAddressGetAddress(const QelTransportAddress* address);
bool QelTransportAddressSetAddress(QelTransportAddress* address,
                                   const QelSocketAddress* socketAddress);
void QelTransportAddressClearAddress(QelTransportAddress* address);

const QelTransportAddressConnectionMode*
QelTransportAddressGetConnectionMode(const QelTransportAddress* address);
bool QelTransportAddressSetConnectionMode(QelTransportAddress* address,
                                          QelTransportAddressConnectionMode mode);
void QelTransportAddressClearConnectionMode(QelTransportAddress* address);

const QelString* QelTransportAddressGetFoundation(const QelTransportAddress* address);
// Assigns in place when present with the same allocator, else replaces it
// with a new string of that allocator; false when the string cannot be built.
bool QelTransportAddressSetFoundation(QelTransportAddress* address, const char* text,
                                      QelAllocator* allocator);
void QelTransportAddressClearFoundation(QelTransportAddress* address);

const QelTransportAddressType* QelTransportAddressGetType(const QelTransportAddress* address);
bool QelTransportAddressSetType(QelTransportAddress* address, QelTransportAddressType type);
void QelTransportAddressClearType(QelTransportAddress* address);

const uint32_t* QelTransportAddressGetPriority(const QelTransportAddress* address);
bool QelTransportAddressSetPriority(QelTransportAddress* address, uint32_t priority);
void QelTransportAddressClearPriority(QelTransportAddress* address);

const QelSocketAddress* QelTransportAddressGetRelatedAddress(const QelTransportAddress* address);
bool QelTransportAddressSetRelatedAddress(QelTransportAddress* address,
                                          const QelSocketAddress* relatedAddress);
void QelTransportAddressClearRelatedAddress(QelTransportAddress* address);

// NULL when absent. Set frees existing data through the slot first.
void* QelTransportAddressGetPlugInData(const QelTransportAddress* address);
bool QelTransportAddressSetPlugInData(QelTransportAddress* address, void* plugInData);
void QelTransportAddressClearPlugInData(QelTransportAddress* address);

QelTransportAddressState QelTransportAddressGetState(const QelTransportAddress* address);
bool QelTransportAddressSetState(QelTransportAddress* address, QelTransportAddressState state);

bool QelTransportAddressGetDefault(const QelTransportAddress* address);
bool QelTransportAddressSetDefault(QelTransportAddress* address, bool isDefault);

// 0 and 65535 when absent.
uint16_t QelTransportAddressGetMinPort(const QelTransportAddress* address);
bool QelTransportAddressSetMinPort(QelTransportAddress* address, uint16_t port);
uint16_t QelTransportAddressGetMaxPort(const QelTransportAddress* address);
bool QelTransportAddressSetMaxPort(QelTransportAddress* address, uint16_t port);

// ---------------------------------------------------------------- text forms
// The transport's slot; without one the socket address's text; without
// socket address "" and 0. Returns the length of the full text.
size_t QelTransportAddressGetAddressAsStr(const QelTransportAddress* address, char* buffer,
                                          size_t size);
// Texts of values outside the tables stop the process; parsing ignores
// letter case and answers false for unknown texts.
const char* QelTransportAddressConnectionModeGetString(QelTransportAddressConnectionMode mode);
bool QelTransportAddressConnectionModeParseString(const char* text,
                                                  QelTransportAddressConnectionMode* mode);
const char* QelTransportAddressTypeGetString(QelTransportAddressType type);
bool QelTransportAddressTypeParseString(const char* text, QelTransportAddressType* type);
const char* QelTransportAddressStateGetString(QelTransportAddressState state);

// ---------------------------------------------------------------- vectors
QEL_VECTOR_DECLARE(QelTransportAddress)

// NULL for an empty vector; the only element of a one-element vector;
// otherwise the first element marked default, or the first element.
QelTransportAddress* QelTransportAddressVectorGetDefaultAddress(QelVector_QelTransportAddress* v);

struct QelVector_QelNetworkInterface;
// Appends an address on the transport for every interface record that is up
// and not loopback, in list order. On failure the vector is cleared.
bool QelTransportAddressBuildVectorFromNetworkInterfaces(
    QelVector_QelTransportAddress* vector, const QelVector_QelNetworkInterface* interfaces,
    QelTransport* transport);
