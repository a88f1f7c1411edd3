#pragma once
// Steps of the layer coder that tests drive on their own.
#include "QelH264Encoder.h"

// Moves half a macroblock row from the slowest region to the fastest one
// for the next frame (by each region's `elapsed`), within the share limit
// of the thread count.
void QelH264EncoderBalanceRegions_(QelH264EncSLyrData* sqLyrData, uint32_t numThreads);
// The overhead bits of the layer's packets when no callback gives them.
uint32_t QelCalculatePacketOverhead_(const QelH264Encoder* encoder,
                                     const QelH264EncSLyrData* sqLyrData, uint32_t numThreads);
