#pragma once
// Host-name resolution. The module pair runs in the transport library's init
// table; the synchronous resolution serves the transports' address slots.
// The resolver itself lands with this header's module.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/QelSocketAddress.h"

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

// Resolves "name", "name:port", "[name]" or "[name]:port" synchronously into
// the host's addresses, each carrying the port (0 without one). A literal
// address needs no lookup. NULL on failure (*status, when given, says why;
// it is untouched when the text does not split).
QelHost* QelHostConstructCStr(QelHost* host, const char* text, QelAllocator* allocator,
                              QelHostRequestResultStatus* status);
void QelHostDestruct(QelHost* host);
// "OK", "BadResult", ... "OtherFailure"; "Undefined" for other values.
const char* QelHostRequestResultStatusStr(QelHostRequestResultStatus status);
