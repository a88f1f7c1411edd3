/*
 * Describes the Speex decoder to the shared fuzz driver, with its format name and six rate and
 * channel pairs, in a table built once and reused for each input.
 */
#include "QelSpeexFuzzTargets.h"

#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInFuzzSupport.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexDecoderPlugIn.h"

int QelSpeexFuzzDecode(const uint8_t* data, size_t size)
{
    static const qelaudiofuzz::Codec kCodec = {
        QelSpeexDecoderPlugInGetPlugIn(),
        "SPEEX",
        100,
        {{8000, 1}, {16000, 1}, {32000, 1}, {8000, 2}, {16000, 2}, {32000, 2}},
        {},
        20, // one Speex frame
        nullptr,
    };
    return qelaudiofuzz::Decode(kCodec, data, size);
}
