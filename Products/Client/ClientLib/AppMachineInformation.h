#pragma once
// Facts about this machine that the client library reports: the stable
// endpoint id, the operating-system version and the hardware model.
//
// Linux back end: /etc/machine-id (else the first non-loopback hardware
// address under /sys/class/net, else the host name) for the endpoint id,
// uname for the system version and /sys/class/dmi/id/product_name for the
// model. Tests point every file read at a fixture root; the version then
// comes from <root>/proc/sys/kernel/osrelease (the text uname reports).
#include <cstddef>

// The endpoint id: lower-case hex SHA-1 of the machine's identity text, 40
// characters (at most 64). Cut to the buffer; false when the buffer is empty.
bool AppMachineGetEndpointId(char* buffer, size_t size);

// The system's major and minor version numbers; false when unavailable.
bool AppMachineGetSystemVersion(int* major, int* minor);
