// libFuzzer program for the "RED" decoder plug-in (built with -DQEL_FUZZ=ON).
#include "QelRedFuzzTargets.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "Samples/AudioPluginSamples/RedPlugin/QelRedPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexPlugIn.h"

// The chain stops at the first module that fails and the result is then 1. Speex is brought up as
// well because one of the inner decoders is a Speex decoder.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return QelMediaPayloadInitialize() && QelAudioCommonInitialize() && QelRedPlugInInitialize() &&
                   QelSpeexPlugInInitialize()
               ? 0
               : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return QelRedFuzzDecode(data, size);
}
