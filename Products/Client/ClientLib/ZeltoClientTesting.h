#pragma once
// Test hooks of the client library (not part of the public interface).
#include "SDK/Qel/Os/QelAllocator.h"

#include <cstdint>

// The allocator start hands to the string table, the configuration, the
// application logic and the helper server (NULL: the malloc allocator).
void ZeltoClientSetAllocatorForTesting(QelAllocator* allocator);
// The running status (0-4).
int32_t ZeltoClientGetRunningStatusForTesting();
// The console log mode last set (0, 1, 2 or 100).
int32_t ZeltoClientGetConsoleLogConfigForTesting();
// The log settings initialise built, or NULL.
struct AppLogSettings;
AppLogSettings* ZeltoClientGetLogSettingsForTesting();

// Machine information: a fixture root prefixed to /etc and /sys paths, and a
// fixed endpoint id. NULL or "" restores the real files / the computed id.
void AppMachineSetFixtureRootForTesting(const char* root);
void AppMachineSetEndpointIdForTesting(const char* id);
