/*
 * Describes the Opus decoder once, in a static table built on the first call, and passes it with
 * each fuzz input to the decode routine shared by the audio plug-ins.
 */
#include "QelOpusFuzzTargets.h"

#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInFuzzSupport.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusDecoderPlugIn.h"

int QelOpusFuzzDecode(const uint8_t* data, size_t size)
{
    static const qelaudiofuzz::Codec kCodec = {
        QelOpusDecoderPlugInGetPlugIn(),
        "OPUS",
        121,
        {{48000, 1}, {48000, 2}, {16000, 1}, {8000, 2}, {24000, 1}, {12000, 2}},
        {},
        120, // the longest Opus packet
        nullptr,
    };
    return qelaudiofuzz::Decode(kCodec, data, size);
}
