// The audio debug window: its fields and the refresh from the devices.
#include "QelAudioDebugDialog.h"

#include "QelAudioDebugDialogTesting.h"
#include "QelDiagnosticWindowInternal.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"

#include <atomic>
#include <cstdio>
#include <new>

// Shows live audio device figures in a small window and renews them on a timer. Showing the dialog
// builds the fields and hands the window, with Refresh as its callback, to the diagnostic window
// held here. Refresh reaches the devices through a table of function pointers, collects the stream
// records under the dialog's mutex, then writes them into fields found by tag. The setters take
// the same mutex, so a device pointer cannot change halfway through a reading. Construct must
// succeed before the other calls, and Destruct hides the window before it frees what Refresh uses.
struct QelAudioDebugDialogImplementation
{
    QelDiagnosticWindow window;
};

namespace
{

// The window height in Build fits this count: the last row, i = 4, has b = 60 + 45 * 4 = 240, so
// its lowest fields end at 260 of 265. Another row needs a taller window.
constexpr uint32_t kRows = 5;

// Filled by position, so the order must follow the members of QelAudioDebugDialogProbe.
const QelAudioDebugDialogProbe kDeviceProbe = {
    QelAudioPlaybackDeviceIsStartingOrStopping, QelAudioCapturerIsStartingOrStopping,
    QelAudioPlaybackDeviceGetMeasuredSampleRate, QelAudioCapturerGetMeasuredSampleRate,
    QelAudioPlaybackDeviceGetActiveStreamDebug};

// Refresh loads this once at its start, so a single refresh does not mix two tables.
std::atomic<const QelAudioDebugDialogProbe*> g_probe{&kDeviceProbe};

void SetNumber(QelDialogWindow* window, int32_t tag, long long value)
{
    // A 64-bit number takes at most 20 characters with its sign, so 32 bytes hold it and the
    // terminator.
    char text[32];
    std::snprintf(text, sizeof(text), "%lld", value);
    QelDialogWindowSetText(window, tag, text);
}

void Refresh(void* arg)
{
    QelAudioDebugDialog* dialog = static_cast<QelAudioDebugDialog*>(arg);
    QelDialogWindow* window = dialog->native->window.window;
    if (!QelDialogWindowIsOpen(window))
        return;
    const QelAudioDebugDialogProbe* probe = g_probe.load();
    // Held over the busy checks as well as the reads. A setter waits for it, so once the setter
    // returns no refresh still uses the old device.
    QelMutexLock(&dialog->mutex);
    // A start or stop waits for the main thread while it holds the device's
    // locks: reading the device now would wait for it in turn.
    if ((dialog->playbackDevice && probe->playbackBusy(dialog->playbackDevice)) ||
        (dialog->capturer && probe->capturerBusy(dialog->capturer)))
    {
        // No field has been written yet, so a skipped refresh leaves the previous figures
        // standing.
        QelMutexUnlock(&dialog->mutex);
        return;
    }
    if (dialog->capturer)
        SetNumber(window, QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG,
                  probe->capturerRate(dialog->capturer));
    else
        QelDialogWindowSetText(window, QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG, "");
    if (!dialog->playbackDevice)
    {
        // The stream rows keep what they showed.
        QelDialogWindowSetText(window, QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG, "");
        QelMutexUnlock(&dialog->mutex);
        return;
    }
    SetNumber(window, QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG,
              probe->playbackRate(dialog->playbackDevice));
    probe->streams(dialog->playbackDevice, &dialog->records);
    // The rest works on records, which the setters do not touch, so they need not wait for the
    // window updates.
    QelMutexUnlock(&dialog->mutex);

    uint32_t count = static_cast<uint32_t>(QelVector_QelAudioBufferDebugInfoSize(&dialog->records));
    // Counts rows, not streams: with two streams rows 2 to 4 are blanked, with seven the last two
    // are not shown.
    for (uint32_t row = 0; row < dialog->rows; ++row)
    {
        auto tag = [row](QelAudioDebugRowField field) { return QelAudioDebugRowTag(row, field); };
        if (row >= count)
        {
            // The row may still show a stream that has since ended.
            for (QelAudioDebugRowField field :
                 {QEL_AUDIO_DEBUG_NAME, QEL_AUDIO_DEBUG_LOW, QEL_AUDIO_DEBUG_HIGH,
                  QEL_AUDIO_DEBUG_MAX, QEL_AUDIO_DEBUG_CURRENT, QEL_AUDIO_DEBUG_OVERRUN,
                  QEL_AUDIO_DEBUG_UNDERRUN})
                QelDialogWindowSetText(window, tag(field), "");
            // The fixed range 0 to 1 gives an empty bar without a stream's maximum to scale it.
            QelDialogWindowSetProgress(window, tag(QEL_AUDIO_DEBUG_PROGRESS), 0.0, 1.0, 0.0);
            continue;
        }
        const QelAudioBufferDebugInfo* info =
            QelVector_QelAudioBufferDebugInfoAtConst(&dialog->records, row);
        QelDialogWindowSetText(window, tag(QEL_AUDIO_DEBUG_NAME), QelStringGetCStr(&info->name));
        // Nanoseconds in one millisecond; the integer division drops the rest, so 20500000 shows
        // as 20.
        const long long ms = 1000000;
        SetNumber(window, tag(QEL_AUDIO_DEBUG_LOW), info->lowTime / ms);
        SetNumber(window, tag(QEL_AUDIO_DEBUG_HIGH), info->highTime / ms);
        SetNumber(window, tag(QEL_AUDIO_DEBUG_MAX), info->maxTime / ms);
        SetNumber(window, tag(QEL_AUDIO_DEBUG_CURRENT), info->bufferedTime / ms);
        SetNumber(window, tag(QEL_AUDIO_DEBUG_OVERRUN), info->overrunTime / ms);
        SetNumber(window, tag(QEL_AUDIO_DEBUG_UNDERRUN), info->underrunTime / ms);
        QelDialogWindowSetProgress(window, tag(QEL_AUDIO_DEBUG_PROGRESS), 0.0,
                                   static_cast<double>(info->maxTime / ms),
                                   static_cast<double>(info->bufferedTime / ms));
    }
    // info points into records, so they are cleared only after the last row is written.
    QelVector_QelAudioBufferDebugInfoClear(&dialog->records);
    QelDialogWindowRedraw(window);
}

void Field(QelDialogWindow* window, int32_t x, int32_t y, int32_t width, int32_t tag)
{
    QelDialogWindowAddTextField(window, QelDialogRect{x, y, width, 20}, tag);
}

void Label(QelDialogWindow* window, int32_t x, int32_t y, int32_t width, const char* text)
{
    QelDialogWindowAddLabel(window, QelDialogRect{x, y, width, 20}, text);
}

QelDialogWindow* Build(const QelAudioDebugDialog* dialog)
{
    QelDialogWindow* window =
        QelDialogWindowCreate("Audio Debug", QelDialogRect{500, 350, 640, 265});
    if (!window)
        return nullptr;
    Label(window, 10, 10, 100, "Playback Clock");
    Field(window, 120, 10, 80, QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG);
    Label(window, 220, 10, 100, "Capture Clock");
    Field(window, 330, 10, 80, QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG);
    for (uint32_t i = 0; i < dialog->rows; ++i)
    {
        // Refresh finds the fields by the same function: CURRENT in row 2 is 10 + 10 * 2 + 5 = 35.
        // Steps of ten leave room for the eight fields, and starting at 10 keeps clear of the
        // clock tags 1 and 2.
        auto tag = [i](QelAudioDebugRowField field) { return QelAudioDebugRowTag(i, field); };
        // Top of the row's lowest line. For row 1 it is 105, which puts the overrun at 75, the
        // name and bar at 85, the underrun at 95 and the scale at 105.
        int32_t b = 60 + 45 * static_cast<int32_t>(i);
        Field(window, 10, b - 20, 100, tag(QEL_AUDIO_DEBUG_NAME));
        QelDialogWindowAddProgressBar(window, QelDialogRect{120, b - 20, 250, 20},
                                      tag(QEL_AUDIO_DEBUG_PROGRESS));
        Field(window, 380, b - 20, 60, tag(QEL_AUDIO_DEBUG_CURRENT));
        Label(window, 440, b - 20, 28, "ms");
        Label(window, 468, b - 30, 70, "Overrun:");
        Field(window, 543, b - 30, 60, tag(QEL_AUDIO_DEBUG_OVERRUN));
        Label(window, 603, b - 30, 28, "ms");
        Label(window, 468, b - 10, 70, "Underrun:");
        Field(window, 543, b - 10, 60, tag(QEL_AUDIO_DEBUG_UNDERRUN));
        Label(window, 603, b - 10, 28, "ms");
        Label(window, 115, b, 10, "0");
        Field(window, 165, b, 30, tag(QEL_AUDIO_DEBUG_LOW));
        Field(window, 285, b, 30, tag(QEL_AUDIO_DEBUG_HIGH));
        Field(window, 350, b, 30, tag(QEL_AUDIO_DEBUG_MAX));
    }
    return window;
}

} // namespace

QelAudioDebugDialog* QelAudioDebugDialogConstruct(QelAudioDebugDialog* dialog,
                                                  QelAudioPlaybackDevice* playbackDevice,
                                                  QelAudioCapturer* capturer,
                                                  QelAllocator* allocator)
{
    dialog->playbackDevice = playbackDevice;
    dialog->capturer = capturer;
    dialog->rows = kRows;
    dialog->allocator = allocator;
    if (!QelMutexConstruct(&dialog->mutex))
        return nullptr;
    QelVector_QelAudioBufferDebugInfoConstructDefault(&dialog->records, allocator);
    dialog->native = new (std::nothrow) QelAudioDebugDialogImplementation;
    if (!dialog->native)
    {
        // Undoes the steps above in reverse, so a NULL result leaves nothing for the caller to
        // destruct.
        QelVector_QelAudioBufferDebugInfoDestruct(&dialog->records);
        QelMutexDestruct(&dialog->mutex);
        return nullptr;
    }
    QelDiagnosticWindowInit(&dialog->native->window);
    return dialog;
}

void QelAudioDebugDialogDestruct(QelAudioDebugDialog* dialog)
{
    // Refresh uses native, the mutex and records, so the window is closed before they go.
    QelAudioDebugDialogHideDialog(dialog);
    QelDiagnosticWindowRelease(&dialog->native->window);
    delete dialog->native;
    dialog->native = nullptr;
    QelMutexDestruct(&dialog->mutex);
    QelVector_QelAudioBufferDebugInfoDestruct(&dialog->records);
}

void QelAudioDebugDialogSetAudioPlayback(QelAudioDebugDialog* dialog,
                                         QelAudioPlaybackDevice* device)
{
    QelMutexLock(&dialog->mutex);
    dialog->playbackDevice = device;
    QelMutexUnlock(&dialog->mutex);
}

void QelAudioDebugDialogSetAudioCapturer(QelAudioDebugDialog* dialog, QelAudioCapturer* capturer)
{
    QelMutexLock(&dialog->mutex);
    dialog->capturer = capturer;
    QelMutexUnlock(&dialog->mutex);
}

void QelAudioDebugDialogShowDialog(QelAudioDebugDialog* dialog)
{
    // Checked before Build runs, because each call of Build creates a new window.
    if (QelDiagnosticWindowIsShown(&dialog->native->window))
        return;
    QelDiagnosticWindowOpen(&dialog->native->window, Build(dialog), QelTimeSecs(1), Refresh,
                            dialog);
}

void QelAudioDebugDialogHideDialog(QelAudioDebugDialog* dialog)
{
    QelDiagnosticWindowClose(&dialog->native->window);
}

void QelAudioDebugDialogSetProbeForTesting(const QelAudioDebugDialogProbe* probe)
{
    // The pointer is kept, not the table's contents, so a test's table must live until it is
    // replaced.
    g_probe.store(probe ? probe : &kDeviceProbe);
}

QelDialogWindow* QelAudioDebugDialogGetWindowForTesting(QelAudioDebugDialog* dialog)
{
    return dialog->native->window.window;
}
