#pragma once
// Test hooks of the client library (not part of the public interface).
#include "SDK/Qel/Os/QelAllocator.h"

#include <cstdint>

// The allocator start hands to the string table, the configuration, the
// application logic and the helper server (NULL: the malloc allocator).
void ZeltoClientSetAllocatorForTesting(QelAllocator* allocator);
// Makes entry `index` (0-12) of the library's init table fail (-1: none).
void ZeltoClientFailInitEntryForTesting(int index);
// How many entries of the library's init table are initialised now.
int ZeltoClientGetInitializedEntriesForTesting();
// The configuration of the started library, or NULL.
struct AppConfiguration;
AppConfiguration* ZeltoClientGetConfigurationForTesting();
// The running status (0-4).
int32_t ZeltoClientGetRunningStatusForTesting();
// The status the application logic sees (-1: the real one again).
void ZeltoClientForceRunningStatusForTesting(int32_t status);
// The console log mode last set (0, 1, 2 or 100).
int32_t ZeltoClientGetConsoleLogConfigForTesting();
// The log settings initialise built, or NULL.
struct AppLogSettings;
AppLogSettings* ZeltoClientGetLogSettingsForTesting();

// Machine information: a fixture root prefixed to /etc and /sys paths, and a
// fixed endpoint id. NULL or "" restores the real files / the computed id.
void AppMachineSetFixtureRootForTesting(const char* root);
void AppMachineSetEndpointIdForTesting(const char* id);

// The protected zone's cipher: forget the endpoint identity taken on first
// use (the next use takes it again), and the triple-DES key and
// initialisation vector it derives from the current one (24 and 8 bytes).
void AppCryptographyForgetIdentityForTesting();
bool AppCryptographyGetKeyForTesting(uint8_t* key, uint8_t* iv);
