#pragma once
// Host-name resolution, synchronous and asynchronous.
//
// QelHost resolves on the caller's thread: a literal IPv4 or IPv6 address is
// taken as it stands, any other name goes to getaddrinfo.
//
// QelHostService runs the lookups of its requests on one thread,
// "HostServiceThread": each request starts one DNS service lookup per address
// family (QelDnsService.h), whose descriptors the service's socket engine
// watches; the requester is called back on that thread once every family has
// answered. A cancelled request never calls back, unless its completion got
// there first (the canceller is told). A process-wide default service serves
// the whole program.
//
// Locks: the service mutex guards the request list and the flags, each
// request's mutex its own fields; the two are never held together, and the
// callback runs with no lock held.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Transport/QelDnsService.h"
#include "SDK/Qel/Transport/QelIpAddress.h"
#include "SDK/Qel/Transport/QelSocket.h"
#include "SDK/Qel/Transport/QelSocketAddress.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"
#include "SDK/Qel/Transport/QelSocketTimerLoop.h"
#include "SDK/Qel/Utils/QelString.h"

bool QelHostInitialize();
void QelHostUninitialize();

// A host is the vector of its socket addresses.
typedef QelVector_QelSocketAddress QelHost;

typedef int32_t QelHostRequestResultStatus;
#define QEL_HOST_REQUEST_RESULT_OK 0
#define QEL_HOST_REQUEST_RESULT_BAD_RESULT 1
#define QEL_HOST_REQUEST_RESULT_NO_ADDR_IN_FAMILY 2
#define QEL_HOST_REQUEST_RESULT_SERVER_TEMP_FAIL 3
#define QEL_HOST_REQUEST_RESULT_SERVER_FAIL 4
#define QEL_HOST_REQUEST_RESULT_BAD_FAMILY 5
#define QEL_HOST_REQUEST_RESULT_NO_ADDRESSES 6
#define QEL_HOST_REQUEST_RESULT_UNKNOWN_HOST 7
#define QEL_HOST_REQUEST_RESULT_OTHER_FAILURE 8

// "OK", "BadResult", ... "OtherFailure"; "Undefined" for other values.
const char* QelHostRequestResultStatusStr(QelHostRequestResultStatus status);

// ---------------------------------------------------------------- synchronous
// Resolves name with getaddrinfo (family 0 = any); every address carries the
// port. NULL on failure (*status, when given, says why).
QelHost* QelHostConstruct(QelHost* host, const char* name, uint16_t port, int32_t family,
                          QelAllocator* allocator, QelHostRequestResultStatus* status);
// Resolves "name", "name:port", "[name]" or "[name]:port" (a port of 0 without
// one). A literal address needs no lookup. NULL on failure; *status is
// untouched when the text does not split.
QelHost* QelHostConstructCStr(QelHost* host, const char* text, QelAllocator* allocator,
                              QelHostRequestResultStatus* status);
// Splits a host-and-port text; false when it does not split (a port that is
// not a decimal number up to 65535 included) or the name cannot be built.
bool QelHostGetNameAndPort(const char* text, QelString* name, uint16_t* port,
                           QelAllocator* allocator);
QelHost* QelHostConstructCopy(QelHost* host, const QelHost* source);
void QelHostDestruct(QelHost* host);
size_t QelHostGetNumAddrs(const QelHost* host);
const QelSocketAddress* QelHostGetAddr(const QelHost* host, size_t index);

// ---------------------------------------------------------------- asynchronous
struct QelHostService;
struct QelHostRequest;

// Called once on the service thread; results is the request's result vector
// when status is "OK", else NULL.
typedef void (*QelHostRequestCallback)(QelHostRequest* request, void* userData,
                                       QelHostRequestResultStatus status, QelHost* results);

#define QEL_HOST_REQUEST_STATE_IDLE 0
#define QEL_HOST_REQUEST_STATE_IN_PROGRESS 1
#define QEL_HOST_REQUEST_STATE_DONE 2

struct QelHostRequestEntry
{
    QelHostRequestEntry* previous;
    QelHostRequestEntry* next;
    QelHostRequest* request;
};

struct QelHostService
{
    QelMutex mutex; // recursive; the list and the flags
    QelHostRequestEntry* head;
    QelHostRequestEntry* tail;
    bool started;
    bool stopped;
    QelSemaphore semaphore; // signalled when a stopped service's list empties
    QelAllocator* allocator;
    QelSocketTimerLoop loop; // "HostServiceThread"
};

// One family's lookup of a request.
struct QelHostFamilyLookup
{
    QelDnsServiceRef* ref; // NULL when not running
    int32_t fd;            // -1 when none
    QelSocket socket;      // the descriptor as the engine watches it
    QelSocketListener listener;
    bool listenerConstructed;
    bool listenerAdded;
    bool ending; // a reply ended the lookup; it is torn down after processing
    QelHostRequestResultStatus status;
    QelHostRequest* request;
};

struct QelHostRequest
{
    QelString name;
    uint16_t port;
    int32_t family; // 0, AF_INET or AF_INET6
    QelHostService* service;
    QelHostRequestCallback callback;
    QelAllocator* allocator;
    QelMutex mutex; // recursive; everything below
    int32_t state;
    bool cancelled;
    int32_t referenceCount;
    void* userData;
    QelHostRequestResultStatus status;
    QelHost results;
    QelHostRequestEntry* entry;
    QelHostFamilyLookup v4;
    QelHostFamilyLookup v6;
    int32_t interfaceIndex;
};

QelHostService* QelHostServiceConstruct(QelHostService* service, size_t simultaneousRequests,
                                        QelAllocator* allocator);
bool QelHostServiceStart(QelHostService* service);
// True when stopped now or never started; false when already stopped.
// Cancels the outstanding requests and returns once they left the list.
bool QelHostServiceStop(QelHostService* service);
void QelHostServiceDestruct(QelHostService* service);
// The process-wide service (constructed and started on first use), or NULL.
QelHostService* QelHostServiceGetDefault();

// *immediateResults is set (to the result vector) when name is a literal
// address: the request is then already done and never calls back.
QelHostRequest* QelHostServiceCreateRequest(QelHostService* service, const char* name,
                                            uint16_t port, int32_t family,
                                            QelHostRequestCallback callback, void* userData,
                                            QelHost** immediateResults);
QelHostRequest* QelHostServiceCreateRequestCStr(QelHostService* service, const char* text,
                                                QelHostRequestCallback callback, void* userData,
                                                QelHost** immediateResults);
QelHostRequest* QelHostRequestCreate(const char* text, QelHostService* service,
                                     QelHostRequestCallback callback, void* userData,
                                     QelHost** immediateResults);
// Only while idle. getaddrinfo cannot tie a lookup to an interface: on
// Linux the interface owning the address is only recorded (false when no
// interface owns it), and the lookup goes to the system's resolver.
bool QelHostRequestSetInterface(QelHostRequest* request, const QelIpAddress* localAddress);
bool QelHostRequestSetUserData(QelHostRequest* request, void* userData);
bool QelHostRequestInitiate(QelHostRequest* request);
// True when cancelled now; *alreadyCompleted (when given) tells that the
// callback has been or is being delivered.
bool QelHostRequestCancel(QelHostRequest* request, bool* alreadyCompleted);
int32_t QelHostRequestGetState(QelHostRequest* request);
QelHostRequestResultStatus QelHostRequestGetResults(QelHostRequest* request, QelHost** results);
const QelString* QelHostRequestGetAddress(QelHostRequest* request);
// Drops the creator's reference.
void QelHostRequestRelease(QelHostRequest* request);

// NAT64 prefixes (RFC 7050) from the IPv6 answers for "ipv4only.arpa";
// true when at least one was found.
bool QelHostResolveNat64Prefix(const QelHost* addresses, QelVector_QelIpAddressPrefix* prefixes);
