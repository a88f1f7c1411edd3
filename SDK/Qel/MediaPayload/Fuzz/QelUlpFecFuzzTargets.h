#pragma once
// Fuzz entry points of ULP FEC, shared by the libFuzzer program and the
// corpus replay of the test run. Each returns 0; a broken property stops the
// process. The caller has initialised the media payload module.
#include <cstddef>
#include <cstdint>

// Decodes a FEC payload; a decoded packet encodes and decodes again to the
// same fields and protection, and rebuilding from it never reads outside it.
int QelUlpFecFuzzDecode(const uint8_t* data, size_t size);
// Drives a FEC receiver with a script of records, each an operation byte, a
// 16-bit big-endian length and that many bytes:
//   0 a media packet (a whole RTP packet) that arrives
//   1 a FEC payload that arrives
//   2 a media packet that is lost (kept only for FEC packets built later)
//   3 a FEC packet built from the kept packets chosen by a 48-bit mask (the
//     first six bytes, most significant first; bit 0 is the newest), encoded
//     and delivered
//   4 a new window size (one byte, an index into a table of sizes)
//   5 a reset
// The script's first byte chooses the first window size the same way. Every
// rebuilt packet must belong to the stream and be counted.
int QelUlpFecFuzzReceiver(const uint8_t* data, size_t size);
// What the fuzzer program runs: the first byte's low bit picks one of the two
// above for the rest of the input.
int QelUlpFecFuzzInput(const uint8_t* data, size_t size);
