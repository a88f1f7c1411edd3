#pragma once
// Test hooks of the calls module (not part of its interface).
#include <cstdint>

// What the last full-screen switch asked the renderer for: the monitor count
// and the monitors (-1 where none was named; 0 for the one monitor of a
// one-monitor switch). Count 0 before any switch. Returns the number of
// switches so far.
uint32_t AppCallsGetFullScreenForTesting(uint32_t* count, int32_t monitors[2]);
// Forgets the remembered monitors (count 1) and the last switch.
void AppCallsResetForTesting();
