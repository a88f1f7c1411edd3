#pragma once
// The voice-processing path of the microphone and speaker back ends: the
// device shares the process's voice-processing unit (QelAudioApple) instead
// of opening a stream of its own. The back ends of QelAudioDeviceBackEnd.h
// forward here for a device on that path.
#include "QelAudioCapturer.h"
#include "QelAudioPlaybackDevice.h"

bool QelAudioCapturerInitializeIOs_();
void QelAudioCapturerUninitializeIOs_();
// NULL when there is no shared unit; requests 16000 Hz mono until started.
QelAudioCapturer* QelAudioCapturerConstructIOs_(QelAudioCapturer* capturer);
QelAudioCapturer* QelAudioCapturerConstructCopyIOs_(QelAudioCapturer* capturer,
                                                    QelAudioCapturer* other);
QelAudioCapturer* QelAudioCapturerAssignIOs_(QelAudioCapturer* capturer, QelAudioCapturer* other);
void QelAudioCapturerDestructIOs_(QelAudioCapturer* capturer);
// The actual format becomes the unit's.
bool QelAudioCapturerStartIOs_(QelAudioCapturer* capturer);
bool QelAudioCapturerStopIOs_(QelAudioCapturer* capturer);
bool QelAudioCapturerIsBuiltInApple_(QelAudioCapturer* capturer);
bool QelAudioCapturerHasVoiceProcessingIOs_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerIsVoiceProcessingSettableIOs_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerSetVoiceProcessingIOs_(QelAudioCapturer* capturer, bool on);
bool QelAudioCapturerGetVoiceProcessingIOs_(QelAudioCapturer* capturer, bool* on);
bool QelAudioCapturerHasAutoGainIOs_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerIsAutoGainSettableIOs_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerSetAutoGainIOs_(QelAudioCapturer* capturer, bool on);
bool QelAudioCapturerGetAutoGainIOs_(QelAudioCapturer* capturer, bool* on);

bool QelAudioPlaybackDeviceInitializeIOs_();
void QelAudioPlaybackDeviceUninitializeIOs_();
// NULL when there is no shared unit.
QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstructIOs_(QelAudioPlaybackDevice* device);
QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstructCopyIOs_(QelAudioPlaybackDevice* device,
                                                                QelAudioPlaybackDevice* other);
QelAudioPlaybackDevice* QelAudioPlaybackDeviceAssignIOs_(QelAudioPlaybackDevice* device,
                                                         QelAudioPlaybackDevice* other);
void QelAudioPlaybackDeviceDestructIOs_(QelAudioPlaybackDevice* device);
// The device's rate and channel count become the unit's.
bool QelAudioPlaybackDeviceStartIOs_(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceStopIOs_(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceIsBuiltInApple_(QelAudioPlaybackDevice* device);
