#pragma once
// The "Audio Debug" window: the sample rates the selected speaker and
// microphone really run at, and the jitter-buffer state of up to five
// streams playing on the speaker, refreshed every second on the main loop
// while it is open. The devices are not owned: the owner replaces a pointer
// before it destroys its device.
#include "SDK/Qel/Audio/Common/QelAudioBuffer.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"

#include <cstdint>

struct QelAudioPlaybackDevice;
struct QelAudioCapturer;
struct QelAudioDebugDialogImplementation;

struct QelAudioDebugDialog
{
    QelAudioPlaybackDevice* playbackDevice; // may be NULL
    QelAudioCapturer* capturer;             // may be NULL
    uint32_t rows;                          // stream rows shown, 5
    QelMutex mutex;                         // guards the two device pointers
    QelAllocator* allocator;
    QelVector_QelAudioBufferDebugInfo records; // scratch of one refresh
    QelAudioDebugDialogImplementation* native;
};

// NULL when the mutex or the window part cannot be made.
QelAudioDebugDialog* QelAudioDebugDialogConstruct(QelAudioDebugDialog* dialog,
                                                  QelAudioPlaybackDevice* playbackDevice,
                                                  QelAudioCapturer* capturer,
                                                  QelAllocator* allocator);
// Hides the dialog first.
void QelAudioDebugDialogDestruct(QelAudioDebugDialog* dialog);
// Any thread.
void QelAudioDebugDialogSetAudioPlayback(QelAudioDebugDialog* dialog,
                                         QelAudioPlaybackDevice* device);
void QelAudioDebugDialogSetAudioCapturer(QelAudioDebugDialog* dialog, QelAudioCapturer* capturer);
// Main thread.
void QelAudioDebugDialogShowDialog(QelAudioDebugDialog* dialog);
void QelAudioDebugDialogHideDialog(QelAudioDebugDialog* dialog);
