#pragma once
// Test hooks of the pixel kernels.
#include <cstdint>

// Makes every dithered conversion use these start offsets into the dither
// table (Y, U, V; multiples of 8 below 16384) instead of random ones, so that
// two forms can be compared on equal noise. NULL restores random offsets.
void QelDitherSetStartOffsetsForTesting(const uint32_t* offsets);
