#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding). The caller sizes the
// output; nothing here allocates.
#include "SDK/Qel/Os/QelTypes.h"

// Writes the encoding of `length` bytes and a NUL into `out`, which holds
// 4 * ceil(length / 3) + 1 bytes; returns a pointer to the NUL.
char* QelBase64Encode(const void* bytes, size_t length, char* out);

// Decodes a NUL-terminated text into `out` (room for (strlen / 4) * 3 bytes).
// False on invalid text; bytes of a failing group may already be written.
bool QelBase64Decode(const char* text, void* out, size_t* outLength);
