#pragma once
// Test hooks of the pixel kernels.
#include <cstdint>

// Makes every dithered conversion use these start offsets into the dither
// table (Y, U, V; below 16384) instead of random ones, so that two forms can
// be compared on equal noise. The luma offset, and the chroma offsets of the
// packed 4:2:2 layouts, are rounded down to multiples of 8 as drawn offsets
// are. NULL restores random offsets.
void QelDitherSetStartOffsetsForTesting(const uint32_t* offsets);

// Makes the Bayer conversion take its temporary picture from this allocator
// (NULL: the process's malloc allocator again).
struct QelAllocator;
void QelByr1SetAllocatorForTesting(QelAllocator* allocator);
