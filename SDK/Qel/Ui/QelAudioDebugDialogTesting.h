#pragma once
// What the audio debug window reads from its devices; tests script it in
// place of real devices.
#include "QelAudioDebugDialog.h"

struct QelDialogWindow;

struct QelAudioDebugDialogProbe
{
    bool (*playbackBusy)(const QelAudioPlaybackDevice* device); // starting or stopping
    bool (*capturerBusy)(const QelAudioCapturer* capturer);
    uint32_t (*playbackRate)(const QelAudioPlaybackDevice* device);
    uint32_t (*capturerRate)(const QelAudioCapturer* capturer);
    bool (*streams)(QelAudioPlaybackDevice* device, QelVector_QelAudioBufferDebugInfo* records);
};
// NULL: the devices again.
void QelAudioDebugDialogSetProbeForTesting(const QelAudioDebugDialogProbe* probe);
QelDialogWindow* QelAudioDebugDialogGetWindowForTesting(QelAudioDebugDialog* dialog);

// Tags of the window's fields.
enum
{
    QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG = 1,
    QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG = 2,
};
enum QelAudioDebugRowField
{
    QEL_AUDIO_DEBUG_NAME,
    QEL_AUDIO_DEBUG_PROGRESS,
    QEL_AUDIO_DEBUG_LOW,
    QEL_AUDIO_DEBUG_HIGH,
    QEL_AUDIO_DEBUG_MAX,
    QEL_AUDIO_DEBUG_CURRENT,
    QEL_AUDIO_DEBUG_OVERRUN,
    QEL_AUDIO_DEBUG_UNDERRUN,
};
inline int32_t QelAudioDebugRowTag(uint32_t row, QelAudioDebugRowField field)
{
    return static_cast<int32_t>(10 + 10 * row + field);
}
