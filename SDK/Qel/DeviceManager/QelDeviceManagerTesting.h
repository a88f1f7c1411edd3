#pragma once
// Test hooks of the device lists.
#include <cstdint>

// Change passes the speaker list's processing thread has completed since
// initialise.
uint64_t QelAudioPlaybackManagerGetPassCountForTesting();

// The same for the microphone list.
uint64_t QelAudioCapturerManagerGetPassCountForTesting();
