#pragma once
// Test hooks of the client media module.
#include <cstdint>

// How often the media session asked for a bandwidth reallocation since the
// process started.
uint64_t QelClientMediaSessionReallocationsForTesting();

// The next count resets of the media connections (a disconnect's or a
// reset's) fail, with or without connections.
void QelClientMediaSessionFailResetsForTesting(uint32_t count);
