#pragma once
// Fuzz entry point of the Opus plug-in, shared by the libFuzzer program and
// the corpus replay of the test run (input layout in
// Common/Tests/QelAudioPlugInFuzzSupport.h). Returns 0; a broken property
// stops the process. The caller has initialised the media payload, audio
// and Opus plug-in modules.
#include <cstddef>
#include <cstdint>

// Receives the input's packets through a new "OPUS" decoder (clock rates of
// 8 to 48 kHz, mono and stereo).
int QelOpusFuzzDecode(const uint8_t* data, size_t size);
