#pragma once
// Test hooks of the sound players.
#include <cstdint>

// Rounds a player spent waiting one frame period because its sound holds no
// whole frame (process-wide, since load).
uint64_t AppSoundIdleRoundsForTesting();
// Frames the players handed to a playback stream (process-wide, since load).
uint64_t AppSoundFramesPlayedForTesting();
