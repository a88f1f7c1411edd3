#pragma once
// Test hooks of the client media module.
#include <cstdint>

// How often the media session asked for a bandwidth reallocation since the
// process started.
uint64_t QelClientMediaSessionReallocationsForTesting();
