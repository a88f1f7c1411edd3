#pragma once
// The operations the microphone and speaker objects call on their platform
// back end. The back end starts and stops the device's stream, reports the
// format it really runs at, delivers captured blocks to
// QelAudioCapturerAddSamples and pulls playback blocks with
// QelAudioPlaybackDeviceGetSamples from its own threads.
#include "QelAudioCapturer.h"
#include "QelAudioPlaybackDevice.h"

bool QelAudioCapturerInitialize_();
void QelAudioCapturerUninitialize_();
// Builds the back-end state; may set voice-processing mode, built-in and the
// two property values.
QelAudioCapturer* QelAudioCapturerConstruct_(QelAudioCapturer* capturer);
QelAudioCapturer* QelAudioCapturerConstructCopy_(QelAudioCapturer* capturer,
                                                 QelAudioCapturer* other);
QelAudioCapturer* QelAudioCapturerAssign_(QelAudioCapturer* capturer, QelAudioCapturer* other);
void QelAudioCapturerDestruct_(QelAudioCapturer* capturer);
// Called with the capturer's mutex held; sets the actual rate and channels.
bool QelAudioCapturerStart_(QelAudioCapturer* capturer);
// When it returns no QelAudioCapturerAddSamples call runs or will come.
void QelAudioCapturerStop_(QelAudioCapturer* capturer);
bool QelAudioCapturerSwitchVirtualDevice_(QelAudioCapturer* virtualCapturer,
                                          QelAudioCapturer* target);
bool QelAudioCapturerSetVoiceProcessing_(QelAudioCapturer* capturer, bool on);
bool QelAudioCapturerGetVoiceProcessing_(QelAudioCapturer* capturer, bool* on);
bool QelAudioCapturerSetAutoGain_(QelAudioCapturer* capturer, bool on);
bool QelAudioCapturerGetAutoGain_(QelAudioCapturer* capturer, bool* on);
bool QelAudioCapturerHasVoiceProcessing_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerIsVoiceProcessingSettable_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerHasAutoGain_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerIsAutoGainSettable_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerHasMasterVolume_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerIsMasterVolumeSettable_(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerGetMasterVolume_(QelAudioCapturer* capturer, int32_t* out);
bool QelAudioCapturerSetMasterVolume_(QelAudioCapturer* capturer, int32_t percent);
bool QelAudioCapturerHasPropertySheet_();
bool QelAudioCapturerLaunchPropertySheet_(QelAudioCapturer* capturer);
bool QelAudioCapturerLaunchPropertySheetDialog_(QelAudioCapturer* capturer);
bool QelAudioCapturerRegisterInterruptCallback_(QelAudioCapturer* capturer,
                                                QelAudioCapturerInterruptCallback callback,
                                                void* userData);

bool QelAudioPlaybackDeviceInitialize_();
void QelAudioPlaybackDeviceUninitialize_();
// Sets the platform state; may set isBuiltIn.
QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstruct_(QelAudioPlaybackDevice* device);
void QelAudioPlaybackDeviceDestruct_(QelAudioPlaybackDevice* device);
// Called under the device mutex with the format stored; may replace the
// sampling rate and channel count by the output's.
bool QelAudioPlaybackDeviceStart_(QelAudioPlaybackDevice* device);
// When it returns no GetSamples call runs or will come.
void QelAudioPlaybackDeviceStop_(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceSwitchVirtualDevice_(QelAudioPlaybackDevice* device,
                                                QelAudioPlaybackDevice* target);
bool QelAudioPlaybackDeviceGetMode_(QelAudioPlaybackDevice* device, int32_t* mode);
bool QelAudioPlaybackDeviceSetMode_(QelAudioPlaybackDevice* device, int32_t mode);
bool QelAudioPlaybackDeviceIsModeSettable_(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceHasPropertySheet_(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceLaunchPropertySheetDialog_(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceSetRoute_(QelAudioPlaybackDevice* device, int32_t route);
bool QelAudioPlaybackDeviceSetDefaultRoute_(QelAudioPlaybackDevice* device);
void QelAudioPlaybackDeviceRegisterInterruptCallback_(
    QelAudioPlaybackDevice* device, QelAudioPlaybackDeviceInterruptCallback callback);
