// libFuzzer program for the "OPUS" decoder plug-in (built with -DQEL_FUZZ=ON).
#include "QelOpusFuzzTargets.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusPlugIn.h"

// The three initialisers run from left to right and the first failure skips the rest, so the
// plug-in's log categories are registered only after the modules before it are ready.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return QelMediaPayloadInitialize() && QelAudioCommonInitialize() && QelOpusPlugInInitialize()
               ? 0
               : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return QelOpusFuzzDecode(data, size);
}
