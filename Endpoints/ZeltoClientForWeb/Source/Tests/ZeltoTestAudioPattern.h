#pragma once
// What the test host's remote audio source plays: a ramp that wraps through
// every 16-bit value, so that a byte out of place or order shows.
#include <cstddef>
#include <cstdint>

inline int16_t ZeltoTestPcmSample(size_t k)
{
    return static_cast<int16_t>(static_cast<uint16_t>(k * 97 + 0x8001));
}
