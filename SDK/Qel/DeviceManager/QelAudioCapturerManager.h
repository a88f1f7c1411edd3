#pragma once
// The microphone list of the process: every input device behind a virtual
// "Same as system" entry at position 0 that follows the system's default
// input. It also decides, for every microphone it builds, whether that
// microphone may use the voice-processing unit: when the sound layer offers
// one, unless StartSpecial has turned it off until the next initialise.
#include <cstddef>
#include <cstdint>

#include "QelAudioCapturer.h"
#include "QelDeviceManager.h"

typedef QelDeviceManagerHandle QelAudioCapturerManager;

// Also brings up the microphone objects (QelAudioCapturerInitialize).
bool QelAudioCapturerManagerInitialize();
void QelAudioCapturerManagerUninitialize();

QelAudioCapturerManager* QelAudioCapturerManagerConstruct(QelAudioCapturerManager* handle);
// Does not stop the handle.
void QelAudioCapturerManagerDestruct(QelAudioCapturerManager* handle);
bool QelAudioCapturerManagerStart(QelAudioCapturerManager* handle,
                                  QelDeviceManagerCallback callback, void* callbackData);
// Microphones built from now on until the next initialise do not use the
// voice-processing unit; then Start.
bool QelAudioCapturerManagerStartSpecial(QelAudioCapturerManager* handle,
                                         QelDeviceManagerCallback callback, void* callbackData);
void QelAudioCapturerManagerStop(QelAudioCapturerManager* handle);
// Lists the devices again when no handle is started (and answers whether
// that worked); a started list is kept current by itself.
bool QelAudioCapturerManagerRescan();
uint64_t QelAudioCapturerManagerGetNumOfCapturers(QelAudioCapturerManager* handle);
QelAudioCapturer* QelAudioCapturerManagerGetCapturerAt(QelAudioCapturerManager* handle,
                                                       uint64_t index);
// The physical microphone that is the system default; never the virtual entry.
QelAudioCapturer* QelAudioCapturerManagerGetDefaultDevice(QelAudioCapturerManager* handle);
QelAudioCapturer* QelAudioCapturerManagerGetVirtualDevice(QelAudioCapturerManager* handle);
// Whether microphones built now may use the voice-processing unit.
bool QelAudioCapturerManagerIsVoiceProcessingSupported(QelDeviceManagerInternal* internal);
