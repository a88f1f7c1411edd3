#pragma once
// Fuzz entry of the receive path of one registered source, shared by the
// libFuzzer program and the corpus replay of the test run. A world is a
// media session with a video connection on 127.0.0.1 whose formats are
// "PCMU" (0), "RED" (100), "rtx" (97, repairing 0) and "ulpfec" (120), with
// recording decoders under the two codec names; the client module is
// initialised by the caller.
#include <cstddef>
#include <cstdint>

struct QelClientReceiveFuzzWorld;

QelClientReceiveFuzzWorld* QelClientReceiveFuzzWorldCreate();
void QelClientReceiveFuzzWorldDestroy(QelClientReceiveFuzzWorld* world);
// Registers the source (primary id 1000, secondary 1001), delivers the
// input's packets through the session's RTP handler and unregisters it.
// The input is a script of records: a selector byte (bit 7: secondary id;
// bits 0-2: payload type 0, 100, 97, 120, 96, or the next byte as it is;
// bit 3: a sender report first; bit 4: clear the decoder after), a 16-bit
// sequence number, a 32-bit timestamp, a length byte and that many payload
// bytes. Returns 0; a broken property stops the process.
int QelClientReceiveFuzzInput(QelClientReceiveFuzzWorld* world, const uint8_t* data, size_t size);
