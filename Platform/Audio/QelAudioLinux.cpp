// The Linux back end of the sound layer. No sound server is reached from
// here yet: the lists are empty, so the device lists hold no entry and
// nothing is opened.
#include "QelAudio.h"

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

} // namespace

const QelAudioOps kQelAudioLinuxOps = {
    "linux", ListDevices, GetDefaultDevice, SetChangeListener, OpenCapture, OpenPlayback, Start,
    Stop,    Close,       GetVolume,        SetVolume,
};
