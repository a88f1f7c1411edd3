// The microphone's voice-processing path: a thin adapter onto the shared
// unit.
#include "QelAudioApple.h"
#include "QelAudioDeviceBackEnd.h"
#include "QelAudioVoiceBackEnd.h"

namespace
{

// The cast relies on backEnd holding the pointer that QelAudioCapturerConstructIOs_ stored, since
// the void* field carries no type of its own.
QelAudioApple* AppleOf(QelAudioCapturer* c)
{
    return static_cast<QelAudioApple*>(c->backEnd);
}

} // namespace

bool QelAudioCapturerInitializeIOs_()
{
    QelAudioAppleInitialize();
    return true;
}

void QelAudioCapturerUninitializeIOs_()
{
    QelAudioAppleUninitialize();
}

QelAudioCapturer* QelAudioCapturerConstructIOs_(QelAudioCapturer* c)
{
    c->backEnd = QelAudioAppleGetInternal();
    // Without a unit the construction fails here, before the default format is written.
    if (!c->backEnd)
        return nullptr;
    c->sampleRate = 16000;
    c->channels = 1;
    return c;
}

QelAudioCapturer* QelAudioCapturerConstructCopyIOs_(QelAudioCapturer* c, QelAudioCapturer*)
{
    // The source capturer is ignored, so the back end pointer is fetched anew instead of being
    // taken from it.
    return QelAudioCapturerConstruct_(c);
}

QelAudioCapturer* QelAudioCapturerAssignIOs_(QelAudioCapturer* c, QelAudioCapturer*)
{
    return QelAudioCapturerConstruct_(c);
}

void QelAudioCapturerDestructIOs_(QelAudioCapturer* c)
{
    // Runs without checking the started flag, and the stop result is dropped because a destructor
    // has no way to report it.
    QelAudioCapturerStop_(c);
}

bool QelAudioCapturerStartIOs_(QelAudioCapturer* c)
{
    if (!QelAudioAppleCapturerStart(AppleOf(c), c))
        return false;
    // Read only after a successful start; a failed one leaves both fields as they were. They
    // describe the delivered blocks: at 48000 Hz and 2 channels, 960 samples are 480 per channel,
    // or 10 ms.
    c->actualSampleRate = QelAudioAppleGetSamplingRate(AppleOf(c));
    c->actualChannels = QelAudioAppleGetNumberOfChannels(AppleOf(c));
    return true;
}

bool QelAudioCapturerStopIOs_(QelAudioCapturer* c)
{
    return QelAudioAppleCapturerStop(AppleOf(c), c);
}

bool QelAudioCapturerIsBuiltInApple_(QelAudioCapturer* c)
{
    // Unlike its neighbours, this query does not use backEnd.
    return QelAudioAppleCapturerIsBuiltIn(c);
}

bool QelAudioCapturerHasVoiceProcessingIOs_(QelAudioCapturer* c, bool* out)
{
    return QelAudioAppleCapturerHasVoiceProcessing(AppleOf(c), c, out);
}

bool QelAudioCapturerIsVoiceProcessingSettableIOs_(QelAudioCapturer* c, bool* out)
{
    return QelAudioAppleCapturerIsVoiceProcessingSettable(AppleOf(c), c, out);
}

// Passes the switch straight on and leaves the value kept in properties untouched.
bool QelAudioCapturerSetVoiceProcessingIOs_(QelAudioCapturer* c, bool on)
{
    return QelAudioAppleCapturerSetVoiceProcessing(AppleOf(c), c, on);
}

bool QelAudioCapturerGetVoiceProcessingIOs_(QelAudioCapturer* c, bool* on)
{
    return QelAudioAppleCapturerGetVoiceProcessing(AppleOf(c), c, on);
}

bool QelAudioCapturerHasAutoGainIOs_(QelAudioCapturer* c, bool* out)
{
    return QelAudioAppleCapturerHasAutoGain(AppleOf(c), c, out);
}

bool QelAudioCapturerIsAutoGainSettableIOs_(QelAudioCapturer* c, bool* out)
{
    return QelAudioAppleCapturerIsAutoGainSettable(AppleOf(c), c, out);
}

// The signature matches the setter pointer in QelAudioCapturerProperty, as the getter below
// matches its getter pointer.
bool QelAudioCapturerSetAutoGainIOs_(QelAudioCapturer* c, bool on)
{
    return QelAudioAppleCapturerSetAutoGain(AppleOf(c), c, on);
}

bool QelAudioCapturerGetAutoGainIOs_(QelAudioCapturer* c, bool* on)
{
    return QelAudioAppleCapturerGetAutoGain(AppleOf(c), c, on);
}
