#pragma once
// Fuzz entry point of the Red plug-in, shared by the libFuzzer program and
// the corpus replay of the test run (input layout in
// Common/Tests/QelAudioPlugInFuzzSupport.h). Returns 0; a broken property
// stops the process. The caller has initialised the media payload, audio
// and Red plug-in modules.
#include <cstddef>
#include <cstdint>

// Receives the input's packets through a new "RED" decoder at 8 kHz over
// "PCMU" (payload type 0) and "SPEEX" (100) inner decoders; the caller has
// also initialised the Speex plug-in module.
int QelRedFuzzDecode(const uint8_t* data, size_t size);
