#pragma once
// The audio module: initialises the utilities and the operating-system layer
// and registers the audio log categories.
bool QelAudioCommonInitialize();
void QelAudioCommonUninitialize();
// Registers the nine audio categories (each only while still unregistered).
bool QelAudioCommonInit();
