/*
 * Runs fuzz input through a RED decoder by describing the codec in one record and leaving the
 * packet handling to the shared fuzz support. The record's callback registers the inner decoders
 * under payload types 0 and 100, the same two numbers it lists as bindings, because a binding
 * without a registered plug-in makes the creation of the decoder fail.
 */
#include "QelRedFuzzTargets.h"

#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711DecoderPlugIn.h"
#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInFuzzSupport.h"
#include "Samples/AudioPluginSamples/RedPlugin/QelRedDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexDecoderPlugIn.h"

namespace
{

void RegisterInnerDecoders()
{
    QelClientReceiverSetDecoderPlugInForTesting(0, QelG711DecoderPlugInGetPlugIn(), "PCMU", 8000, 1,
                                                nullptr);
    QelClientReceiverSetDecoderPlugInForTesting(100, QelSpeexDecoderPlugInGetPlugIn(), "SPEEX",
                                                8000, 1, nullptr);
}

} // namespace

int QelRedFuzzDecode(const uint8_t* data, size_t size)
{
    // Built once, on the first call. The limit works out as 4096 x 1000 / 8000 + 1 = 513: 4096
    // samples at 8 kHz last 512 ms, plus one.
    static const qelaudiofuzz::Codec kCodec = {
        QelRedDecoderPlugInGetPlugIn(),
        "RED",
        116,
        {{8000, 1}},
        {0, 100},
        // A "PCMU" block of the longest input, one sample a byte.
        4096 * 1000 / 8000 + 1,
        RegisterInnerDecoders,
    };
    return qelaudiofuzz::Decode(kCodec, data, size);
}
