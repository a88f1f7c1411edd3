#pragma once
// Fuzz entry point of the Speex plug-in, shared by the libFuzzer program and
// the corpus replay of the test run (input layout in
// Common/Tests/QelAudioPlugInFuzzSupport.h). Returns 0; a broken property
// stops the process. The caller has initialised the media payload, audio
// and Speex plug-in modules.
#include <cstddef>
#include <cstdint>

// Receives the input's packets through a new "SPEEX" decoder (narrow, wide
// and ultra-wide band, mono and stereo).
int QelSpeexFuzzDecode(const uint8_t* data, size_t size);
