// The platform back end of the microphone list over the sound layer
// (Platform/Audio): the input devices, the default input, the change signal
// that raises the "Audio Capture Device Processing" thread's flag, and the
// layer's answer on voice processing.
#include <new>

#include "SDK/Qel/DeviceManager/QelAudioCapturerManagerBackEnd.h"

namespace
{

// Separate from the list side's variable of the same name; both refer to one category, which must
// be registered before the lookup below.
QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;

QelAudioCapturerManagerBackEnd* BackEndOf(QelDeviceManagerInternal* in)
{
    return static_cast<QelAudioCapturerManagerBackEnd*>(in->backEnd);
}

// A pass that comes after the last Stop (its change arrived before) leaves
// the list empty: devices built then would belong to no handle.
void ProcessChange(void* context)
{
    auto* in = static_cast<QelDeviceManagerInternal*>(context);
    // Held for the whole pass, not just the count check, so that a rescan, which takes the same
    // mutex, waits until the pass is over.
    QelMutexLocker startStop(&in->startStopMutex);
    if (in->startCount > 0)
        QelAudioCapturerManagerInternalProcessDeviceChange(in);
}

} // namespace

bool QelAudioCapturerManagerInitialize_()
{
    g_log = QelLogGetCategoryByName("QelAudioCapturerManager");
    return true;
}

void QelAudioCapturerManagerUninitialize_()
{
    g_log = QEL_LOG_CATEGORY_INVALID;
}

// The record is attached to the list only once its processor is running; on failure everything is
// given back and backEnd is not written.
QelDeviceManagerInternal* QelAudioCapturerManagerConstruct_(QelDeviceManagerInternal* in)
{
    void* memory = QelAllocatorAllocate(in->allocator, sizeof(QelAudioCapturerManagerBackEnd));
    if (memory == nullptr)
        return nullptr;
    auto* b = new (memory) QelAudioCapturerManagerBackEnd;
    // Stored before the processor is constructed, because a pass on its thread may read the flag.
    b->voiceProcessing = true;
    if (!QelAudioDeviceChangeProcessorConstruct(&b->processor, "Audio Capture Device Processing",
                                                &ProcessChange, in, g_log))
    {
        // Placement new needs an explicit destructor call before the memory returns to the
        // allocator.
        b->~QelAudioCapturerManagerBackEnd();
        QelAllocatorDeallocate(in->allocator, memory, sizeof(QelAudioCapturerManagerBackEnd));
        return nullptr;
    }
    in->backEnd = b;
    return in;
}

void QelAudioCapturerManagerDestruct_(QelDeviceManagerInternal* in)
{
    QelAudioCapturerManagerBackEnd* b = BackEndOf(in);
    // Comes first because a pass still running on the thread reaches this record through backEnd.
    QelAudioDeviceChangeProcessorDestruct(&b->processor);
    b->~QelAudioCapturerManagerBackEnd();
    QelAllocatorDeallocate(in->allocator, b, sizeof(QelAudioCapturerManagerBackEnd));
    in->backEnd = nullptr;
}

bool QelAudioCapturerManagerStartDeviceDetector_(QelDeviceManagerInternal* in)
{
    QelAudioCapturerManagerBackEnd* b = BackEndOf(in);
    QelAudioDeviceChangeProcessorSubscribe(&b->processor);
    QEL_LOG_INFO(g_log, "Audio Capturer Manager is using %s",
                 b->voiceProcessing.load() ? "Voice Processing" : "HAL");
    return true;
}

bool QelAudioCapturerManagerStopDeviceDetector_(QelDeviceManagerInternal* in)
{
    // Only the change signal is dropped; the processor lives on until Destruct_, so a later Start
    // can subscribe again. A pass still pending finds a start count of 0 and does nothing.
    QelAudioDeviceChangeProcessorUnsubscribe(&BackEndOf(in)->processor);
    return true;
}

bool QelAudioCapturerManagerGetDeviceList_(QelDeviceManagerInternal* in,
                                           QelVector_QelAudioDeviceInfo* list)
{
    return QelAudioDeviceListEnumerate(QEL_AUDIO_INPUT, list, in->allocator, g_log);
}

QelAudioCapturer* QelAudioCapturerManagerGetDefaultDevice_(QelDeviceManagerInternal* in)
{
    char id[QEL_AUDIO_DEVICE_ID_TEXT_SIZE];
    // The layer gives the default as id text, which is then matched against the listed
    // microphones: "73" finds the entry whose id is "73". Callers must handle null, as the system
    // may have no default input.
    if (!QelAudioDeviceListDefaultId(QEL_AUDIO_INPUT, id))
    {
        QEL_LOG_WARNING(g_log, "Unable to get default capturer device ID.");
        return nullptr;
    }
    return QelAudioCapturerManagerInternalFindListed(in, id);
}

bool QelAudioCapturerManagerIsVoiceProcessingSupported_(QelDeviceManagerInternal*)
{
    // Given a value up front so that the log line has a string to print even if the layer sets no
    // reason.
    const char* reason = "";
    if (QelAudioGetOps()->voiceProcessingAvailable(&reason))
        return true;
    QEL_LOG_DEBUG(g_log, "No voice processing: %s", reason);
    return false;
}
