#pragma once
// The speaker list of the process: every output device of the sound layer
// behind a virtual "Same as system" entry at position 0 that follows the
// system default. The sound layer's change signal raises a flag that a
// processing thread polls every 10 ms; after a pass it rests 250 ms, so a
// burst of notifications costs one pass (and one more after the rest).
#include <cstddef>

#include "QelAudioPlaybackDevice.h"
#include "QelDeviceManager.h"

typedef QelDeviceManagerHandle QelAudioPlaybackManager;

bool QelAudioPlaybackManagerInitialize();
void QelAudioPlaybackManagerUninitialize();

QelAudioPlaybackManager* QelAudioPlaybackManagerConstruct(QelAudioPlaybackManager* handle);
void QelAudioPlaybackManagerDestruct(QelAudioPlaybackManager* handle);
bool QelAudioPlaybackManagerStart(QelAudioPlaybackManager* handle,
                                  QelDeviceManagerCallback callback, void* callbackData);
void QelAudioPlaybackManagerStop(QelAudioPlaybackManager* handle);
bool QelAudioPlaybackManagerRescan(QelAudioPlaybackManager* handle);
size_t QelAudioPlaybackManagerGetNumOfPlaybackDevices(QelAudioPlaybackManager* handle);
QelAudioPlaybackDevice* QelAudioPlaybackManagerGetPlayerAt(QelAudioPlaybackManager* handle,
                                                           size_t index);
// The physical speaker that is the system default; never the virtual entry.
QelAudioPlaybackDevice* QelAudioPlaybackManagerGetDefaultDevice(QelAudioPlaybackManager* handle);
QelAudioPlaybackDevice* QelAudioPlaybackManagerGetVirtualDevice(QelAudioPlaybackManager* handle);
