#pragma once
// The operations the microphone list calls on its platform back end, and
// what the back end calls back: the back end lists the input devices, names
// the default one, and runs the "Audio Capture Device Processing" thread
// that turns the system's change notifications into change passes.
#include <atomic>

#include "QelAudioCapturer.h"
#include "QelAudioDeviceInfo.h"
#include "QelAudioDeviceList.h"
#include "QelDeviceManager.h"

// What the back end keeps in the list's internal record (its backEnd).
struct QelAudioCapturerManagerBackEnd
{
    std::atomic<bool> voiceProcessing; // true after construction; StartSpecial clears it
    QelAudioDeviceChangeProcessor processor;
};

bool QelAudioCapturerManagerInitialize_();
void QelAudioCapturerManagerUninitialize_();
// Builds the back-end record (voice processing on) and starts its
// processing thread; NULL (logged) on failure.
QelDeviceManagerInternal* QelAudioCapturerManagerConstruct_(QelDeviceManagerInternal* internal);
// Ends the processing thread and frees the record.
void QelAudioCapturerManagerDestruct_(QelDeviceManagerInternal* internal);
// From the first Start to the last Stop: changes raise the processing
// thread's flag; starting raises it once.
bool QelAudioCapturerManagerStartDeviceDetector_(QelDeviceManagerInternal* internal);
bool QelAudioCapturerManagerStopDeviceDetector_(QelDeviceManagerInternal* internal);
bool QelAudioCapturerManagerGetDeviceList_(QelDeviceManagerInternal* internal,
                                           QelVector_QelAudioDeviceInfo* list);
// The listed microphone (not the virtual entry) that is the system default,
// or NULL. Called under the internal mutex.
QelAudioCapturer* QelAudioCapturerManagerGetDefaultDevice_(QelDeviceManagerInternal* internal);
// Whether the platform offers a voice-processing unit at all.
bool QelAudioCapturerManagerIsVoiceProcessingSupported_(QelDeviceManagerInternal* internal);

// The list side, for the back end: one change pass (false, nothing changed,
// when the devices cannot be listed), and the listed microphone whose id is
// `id` (not the virtual entry), called under the internal mutex.
bool QelAudioCapturerManagerInternalProcessDeviceChange(QelDeviceManagerInternal* internal);
QelAudioCapturer* QelAudioCapturerManagerInternalFindListed(QelDeviceManagerInternal* internal,
                                                            const char* id);
