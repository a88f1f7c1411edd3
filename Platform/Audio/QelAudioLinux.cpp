// The Linux back end of the sound layer. No sound server is reached from
// here yet: the lists are empty, so the device lists hold no entry and
// nothing is opened.
#include "QelAudio.h"

#include <glob.h>

namespace
{

bool ListDevices(QelAudioDirection, QelAudioDeviceEntry*, size_t, size_t* count)
{
    *count = 0;
    return true;
}

bool GetDefaultDevice(QelAudioDirection, uint32_t*)
{
    return false;
}

void SetChangeListener(QelAudioChangeFn, void*) {}

void* OpenCapture(uint32_t, const QelAudioStreamFormat*, QelAudioStreamFormat*, QelAudioCaptureFn,
                  void*)
{
    return nullptr;
}

void* OpenPlayback(uint32_t, const QelAudioStreamFormat*, QelAudioStreamFormat*, QelAudioRenderFn,
                   void*)
{
    return nullptr;
}

bool Start(void*)
{
    return false;
}

void Stop(void*) {}
void Close(void*) {}

bool GetVolume(uint32_t, QelAudioDirection, uint32_t, uint32_t*)
{
    return false;
}

bool SetVolume(uint32_t, QelAudioDirection, uint32_t, uint32_t)
{
    return false;
}

// Echo cancellation comes from the sound server's echo-cancel module, and
// only through the server.
bool VoiceProcessingAvailable(const char** reason)
{
    glob_t found;
    const bool installed =
        glob("/usr/lib/pulse-*/modules/module-echo-cancel.so", 0, nullptr, &found) == 0;
    if (installed)
        globfree(&found);
    *reason = installed ? "the sound server is not reached yet"
                        : "the sound server's echo-cancel module is not installed";
    return false;
}

} // namespace

const QelAudioOps kQelAudioLinuxOps = {
    "linux",
    ListDevices,
    GetDefaultDevice,
    SetChangeListener,
    OpenCapture,
    OpenPlayback,
    Start,
    Stop,
    Close,
    GetVolume,
    SetVolume,
    VoiceProcessingAvailable,
};
