#pragma once
// Test hooks of the device lists and the device module.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelInit.h"

// Change passes the speaker list's processing thread has completed since
// initialise.
uint64_t QelAudioPlaybackManagerGetPassCountForTesting();

// The same for the microphone list.
uint64_t QelAudioCapturerManagerGetPassCountForTesting();

// The camera and camera-list back-end choice is made again on next use
// (ZELTO_VIDEO_FRAMEWORK read anew).
void QelVideoCapturerForgetFrameworkChoiceForTesting();

// The device module's init table, in its order.
const QelInitTableEntry* QelDeviceManagerGetInitTableForTesting(size_t* count);
