#pragma once
// The HTTP data encoder's layout rule, for the module's tests.
#include <cstdint>

// Where the data region of an output of outLength characters starts, given
// the low byte of the encoder's second value (characters 2 and 3).
uint32_t AppCryptographyHttpDataStart(uint8_t second, uint32_t outLength, uint32_t dataLength);
