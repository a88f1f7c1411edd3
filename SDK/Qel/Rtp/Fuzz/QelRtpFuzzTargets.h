#pragma once
// Fuzz entry points of the RTP module, shared by the libFuzzer programs and
// the corpus replay of the test run. Each returns 0; a broken property stops
// the process. The caller has initialised the RTP module.
#include <cstddef>
#include <cstdint>

// Parses an RTP packet; a parsed header is written and parsed again to the
// same fields and payload.
int QelRtpFuzzHeaderFromBuf(const uint8_t* data, size_t size);
// Parses a datagram into one long-lived packet (re-parsing over whatever the
// previous input left); an accepted datagram is written and re-parsed to the
// same octets.
int QelRtpFuzzRtcpParse(const uint8_t* data, size_t size);
