#pragma once
// Fuzz entry point of the one-byte header-extension parser, shared by the
// libFuzzer program and the corpus replay of the test run. Returns 0; a
// broken property stops the process. The caller has initialised the media
// payload module.
#include <cstddef>
#include <cstdint>

// Parses the input as a body with the own element parsers under IDs 6, 7 and
// 8 and a recorder under the others, and again with the recorder under every
// ID. Every element lies inside the body; both walks agree; what the own
// parsers stored matches the first element of the right length under their
// ID; a body rebuilt from the elements walks to the same elements.
int QelRtpExtensionHeaderFuzzInput(const uint8_t* data, size_t size);
