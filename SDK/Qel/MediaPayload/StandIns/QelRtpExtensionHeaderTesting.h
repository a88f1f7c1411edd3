#pragma once
// Scripting of the recording header-extension parser stand-in.
#include <cstdint>
#include <vector>

// Every parse since the last reset: the body's bytes.
const std::vector<std::vector<uint8_t>>& QelRtpExtensionHeaderParsesForTesting();
// The result the next parses give; before that, each registered callback
// (IDs 1..14 in order) is called once with the whole body as element data.
void QelRtpExtensionHeaderSetParseResultForTesting(bool result);
void QelRtpExtensionHeaderResetForTesting();
