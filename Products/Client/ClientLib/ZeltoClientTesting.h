#pragma once
// Test hooks of the client library (not part of the public interface).
#include "QelAllocator.h"

#include <cstdint>

// The allocator start hands to the string table, the configuration, the
// application logic and the helper server (NULL: the malloc allocator).
void ZeltoClientSetAllocatorForTesting_(QelAllocator* allocator);
// The running status (0-4).
int32_t ZeltoClientGetRunningStatusForTesting_();
// The console log mode last set (0, 1, 2 or 100).
int32_t ZeltoClientGetConsoleLogConfigForTesting_();
// The log settings initialise built, or NULL.
struct AppLogSettings;
AppLogSettings* ZeltoClientGetLogSettingsForTesting_();
