#pragma once
// Test hooks of the video-common module.

// Makes dependency entry `entry` of the module's init table (0 Utils, 1 Log,
// 2 Os) report failure without running; -1 restores normal behaviour.
void QelVideoCommonFailInitEntryForTesting(int entry);
