// The speaker's voice-processing path: a thin adapter onto the shared unit.
#include "QelAudioApple.h"
#include "QelAudioDeviceBackEnd.h"
#include "QelAudioVoiceBackEnd.h"

namespace
{

// The platform field is an untyped pointer, so this cast holds only after the construct step below
// has filled it.
QelAudioApple* AppleOf(QelAudioPlaybackDevice* d)
{
    return static_cast<QelAudioApple*>(d->platform);
}

} // namespace

bool QelAudioPlaybackDeviceInitializeIOs_()
{
    QelAudioAppleInitialize();
    return true;
}

void QelAudioPlaybackDeviceUninitializeIOs_()
{
    QelAudioAppleUninitialize();
}

QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstructIOs_(QelAudioPlaybackDevice* d)
{
    // The unit is fetched rather than allocated here, so the device holds a borrowed pointer. A
    // null unit fails the construction.
    d->platform = QelAudioAppleGetInternal();
    return d->platform ? d : nullptr;
}

QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstructCopyIOs_(QelAudioPlaybackDevice* d,
                                                                QelAudioPlaybackDevice*)
{
    // The source device is not read: a copy obtains its platform pointer through the ordinary
    // construct step.
    return QelAudioPlaybackDeviceConstruct_(d);
}

QelAudioPlaybackDevice* QelAudioPlaybackDeviceAssignIOs_(QelAudioPlaybackDevice* d,
                                                         QelAudioPlaybackDevice*)
{
    return QelAudioPlaybackDeviceConstruct_(d);
}

void QelAudioPlaybackDeviceDestructIOs_(QelAudioPlaybackDevice* d)
{
    QelAudioPlaybackDeviceStop_(d);
}

bool QelAudioPlaybackDeviceStartIOs_(QelAudioPlaybackDevice* d)
{
    // On failure the device keeps the format it had.
    if (!QelAudioApplePlaybackDeviceStart(AppleOf(d), d))
        return false;
    // The unit decides the real format, so its rate and channel count replace the stored ones.
    // Streams constructed afterwards size their jitter buffers from these fields.
    d->samplingRate = QelAudioAppleGetSamplingRate(AppleOf(d));
    d->numberOfChannels = QelAudioAppleGetNumberOfChannels(AppleOf(d));
    return true;
}

bool QelAudioPlaybackDeviceStopIOs_(QelAudioPlaybackDevice* d)
{
    return QelAudioApplePlaybackDeviceStop(AppleOf(d), d);
}

bool QelAudioPlaybackDeviceIsBuiltInApple_(QelAudioPlaybackDevice* d)
{
    return QelAudioApplePlaybackDeviceIsBuiltIn(d);
}
