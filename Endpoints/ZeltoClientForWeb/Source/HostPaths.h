// The folders the host uses. An unset variable falls back; never empty.
#ifndef HOST_PATHS_H
#define HOST_PATHS_H

#include <string>

// HOME, else the password entry's home, else "/tmp".
std::string HostHomeFolder();
// TMPDIR (else "/tmp"), always ending with "/".
std::string HostTempFolder();
// Where the log files go, ending with "/".
std::string HostLogFolder();

#endif
