#pragma once
// The cipher of the configuration's protected zone, and a text encoder of
// the library for HTTP data.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"

enum AppCryptographyDirection
{
    APP_CRYPTOGRAPHY_DECRYPT = 0,
    APP_CRYPTOGRAPHY_ENCRYPT = 1,
};

enum AppCryptographyResult
{
    APP_CRYPTOGRAPHY_OK = 0,
    APP_CRYPTOGRAPHY_NO_IDENTITY = 1, // no endpoint identity could be had
    APP_CRYPTOGRAPHY_UPDATE_FAILED = 2,
    APP_CRYPTOGRAPHY_FINAL_FAILED = 3, // wrong padding: another key or damaged data
    APP_CRYPTOGRAPHY_CHECK_MISMATCH = 4,
};

// The room a caller gives beyond the input: one cipher block of padding
// plus slack.
#define APP_CRYPTOGRAPHY_SLACK 32

// Enciphers (direction 1) or deciphers (0) *length bytes of the buffer in
// place with triple DES (three keys, EDE) in CBC mode and PKCS#7 padding,
// under a key and initialisation vector tied to this machine's endpoint
// identity, and sets *length to the result's length. The buffer holds
// *length + APP_CRYPTOGRAPHY_SLACK bytes. Enciphering first writes eight
// random 16-bit check values into the input's first and last 16 bytes;
// deciphering requires the two copies to agree. Inputs of fewer than 32
// bytes are refused (result 2). Returns an AppCryptographyResult.
int32_t AppCryptographyCryptBuffer(uint8_t* buffer, uint32_t* length, uint32_t direction,
                                   QelAllocator* allocator);

// Fills outLength characters of out (not terminated) with a clock-seeded
// scrambling of the data, as lower-case hexadecimal; returns 0.
int32_t AppCryptographyEncodeHttpData(char* out, uint32_t outLength, const uint8_t* data,
                                      uint32_t dataLength);
