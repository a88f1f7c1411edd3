#pragma once
// G.711 (ITU-T) compression of signed 16-bit samples: one byte per sample.
#include <cstdint>

// Both write numberOfSamples bytes and return numberOfSamples (0 when it is 0
// or less); numberOfSamples must equal outLength.
int32_t QelG711MuLawEncode(const int16_t* samples, int32_t numberOfSamples, uint8_t* out,
                           int32_t outLength);
int32_t QelG711ALawEncode(const int16_t* samples, int32_t numberOfSamples, uint8_t* out,
                          int32_t outLength);
// One sample.
uint8_t QelG711MuLawEncodeSample(int16_t sample);
uint8_t QelG711ALawEncodeSample(int16_t sample);
